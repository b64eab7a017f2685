// The session's side of making its tracks: the values a track is made with, and a track made
// from one SDP section with its control URL resolved against the session's URL bases.
#ifndef RTSP_TRACKS_H
#define RTSP_TRACKS_H

#include <cstdint>

#include "rtp/rtpcontext.h"
#include "rtp/rtpsdp.h"

class CRTSPClient;
class CRTPSocket;

// What a track of this session is made with. The server is the URL's host when that is an
// address; a host name has been resolved on the control connection, whose peer it is then.
CRTPTrackContext TrackContextOf(const CRTSPClient& session);
// A new track from section, as the DESCRIBE reply makes them; result is
// CRTPSocket::ParseMediaSection's (0, or -10 for a section that cannot be played).
CRTPSocket* MakeTrack(const CRTSPClient& session, const CSdpMedia& section,
                      const CRTPTrackContext& context, int32_t& result);

#endif
