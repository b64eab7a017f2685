// Tracks made from the sections of a DESCRIBE reply.
#include "rtsp/rtsptracks.h"

#include <string>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"

CRTPTrackContext TrackContextOf(const CRTSPClient& session) {
    CRTPTrackContext context;
    context.requestUrl = session.GetUrl().GetRequestUrl();
    // An IPv4 literal is taken as written; a name, and an IPv6 literal (whose zone only the
    // socket knows), by the control connection's peer.
    const bool literal = context.server.Parse(session.GetUrl().GetHostText());
    const CZrSockAddr peer = session.control.GetPeerAddress();
    if ((!literal || !context.server.IsV4()) && !peer.IsEmpty()) {
        context.server = peer;
        context.server.SetPort(0);  // the host alone: the track's ports come from Transport
    }
    context.sync = session.timeline.get();
    context.reportSsrc = session.reportSsrc;
    context.cname = session.cname;
    return context;
}

CRTPSocket* MakeTrack(const CRTSPClient& session, const CSdpMedia& section,
                      const CRTPTrackContext& context, int32_t& result) {
    // A relative a=control joins the URL bases; without one the track takes the request URL.
    std::string control;
    if (section.hasControl) control = session.ResolveControl(section.control.c_str());
    CRTPSocket* track = new CRTPSocket();
    result =
        track->ParseMediaSection(section, section.hasControl ? control.c_str() : nullptr, context);
    return track;
}
