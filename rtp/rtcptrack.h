// CRTCPTrack: the receiver side of RTCP for one track (RFC 3550 section 6): the statistics of
// each source the track hears, what their sender reports and BYEs say, and the compound report
// the track sends about them.
//
// Every RTP packet counts as it arrives, before any reordering, so that jitter and loss are
// those of the network. The reader is tolerant: a datagram with a malformed packet keeps the
// packets before it, and the rest is dropped and counted, never read past its end.
#ifndef RTP_RTCP_TRACK_H
#define RTP_RTCP_TRACK_H

#include <cstdint>

#include "rtp/rtpreceiver.h"

class CRTPSync;

class CRTCPTrack {
public:
    // Sources tracked at once: a track has one, two around an SSRC change. A new source beyond
    // these takes the place of the one heard least recently.
    static const uint32_t kMaxSources = 4;
    // The largest report written: one block per source, SDES with a CNAME of up to 64 bytes.
    static const uint32_t kMaxReport = 8 + kMaxSources * kRtcpBlockSize + 12 + 64 + 8;

    // The RTP clock of the track's payload and its place in the session's timeline (null: none).
    void Setup(uint32_t clockRate, CRTPSync* sync, int slot);

    // An RTP packet (header and all) as it arrived.
    void OnRtp(const uint8_t* packet, uint32_t n, uint64_t arrivalUs);
    // One RTCP datagram or interleaved frame, arrived at arrivalUs (monotonic) and wallUs (wall
    // clock). Packets from ownSsrc (our own, looped back by a multicast group) are skipped.
    void OnRtcp(const uint8_t* data, uint32_t n, uint64_t arrivalUs, int64_t wallUs,
                uint32_t ownSsrc);

    // The compound RR + SDES CNAME as of nowUs, into out (kMaxReport bytes). Its length.
    uint32_t BuildReport(uint8_t* out, uint64_t nowUs, uint32_t ownSsrc, const char* cname,
                         uint8_t cnameLength);

    // The NTP time the sender gave rtpTimestamp of source ssrc, from its last sender report.
    bool NtpOf(uint32_t ssrc, uint32_t rtpTimestamp, uint64_t& ntp) const;

    // A BYE has come and every source heard has left with one; AllLeft also holds while no
    // source was heard at all.
    bool Ended() const { return byes != 0 && AllLeft(); }
    bool AllLeft() const;

    // A datagram too long to read whole: dropped, and counted with the malformed ones.
    void OnCutDatagram() { ++dropped; }

    // What was read, for diagnostics and tests.
    uint32_t SenderReports() const { return senderReports; }
    uint32_t Dropped() const { return dropped; }
    uint32_t Byes() const { return byes; }
    uint32_t SourcesHeard() const { return count; }
    const CRTPReceiver* Find(uint32_t ssrc) const;

private:
    struct Source {
        CRTPReceiver receiver;
        uint64_t lastHeardUs = 0;
        bool left = false;
    };
    Source* Take(uint32_t ssrc, uint64_t nowUs);
    void OnSenderInfo(uint32_t ssrc, const CRTCPSenderInfo& info, uint64_t arrivalUs,
                      int64_t wallUs);

    uint32_t clockRate = 0;
    CRTPSync* sync = nullptr;
    int slot = -1;
    // In the track itself, not behind a pointer: every packet reads the first one.
    Source sources[kMaxSources];
    uint32_t count = 0;
    uint32_t senderReports = 0;
    uint32_t dropped = 0;
    uint32_t byes = 0;
};

#endif
