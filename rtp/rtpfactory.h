// The one table from an SDP section to a depacketizer class: rtpmap encodings first, then the
// static payload types of RFC 3551 that need no rtpmap line.
#ifndef RTP_FACTORY_H
#define RTP_FACTORY_H

#include "rtp/rtpcontext.h"
#include "rtp/rtpsdp.h"

class CRTPMedia;
class CRTPSocket;

// The depacketizer of a section, for the track that will own it, with its payload type, clock
// rate, channels, fmtp parameters and playback range (read from controlUrl, or from the
// context's request URL when the rtpmap line that chose the class came before the section's
// a=control line); null when the section names no encoding this module plays.
CRTPMedia* MakeDepacketizer(const CSdpMedia& section, const CRTPTrackContext& context,
                            const char* controlUrl, CRTPSocket* track);

#endif
