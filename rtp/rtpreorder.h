// The RTP packets of a UDP track put back in sequence order before the depacketizer. Networks
// reorder UDP datagrams by a few places; without this each such swap would read as a lost packet
// and cost the frames up to the next key frame. Interleaved TCP arrives in order and does not
// pass here.
//
// A packet that arrives ahead of the one expected is held, up to kSlots - 1 places ahead. The
// missing packet is given up, and the packets after it handed on, when the held ones reach
// more than kMaxFrames frames (timestamps) past the last one handed on, when the first of them
// has waited kMaxWaitMs, or when a packet comes from further ahead than the slots reach. A packet
// behind the one expected (a duplicate, or one given up) is dropped, unless it is so far behind
// that the sender must have started its numbering over. Packets of an SSRC other than the
// track's pass unordered: the track's header check decides about them.
#ifndef RTP_REORDER_H
#define RTP_REORDER_H

#include <cstdint>

#include "support/zrstring.h"
#include "support/zrtimeout.h"

class CRTPReorder {
public:
    static const uint32_t kSlots = 32;  // a power of two
    static const uint32_t kMaxFrames = 2;
    static const uint32_t kMaxWaitMs = 40;
    static const int32_t kMaxBehind = 100;

    // Takes one datagram of n bytes; trackSsrc is the SSRC the track takes (0: none yet). The
    // packets now in order are then read with Next. The datagram's bytes are read until then.
    void Push(const uint8_t* packet, uint32_t n, uint32_t trackSsrc);
    // Between datagrams: the held packets whose hole has waited kMaxWaitMs become ready, to
    // be read with Next, even when no later packet comes to push them out.
    void Poll();
    // When Poll gives up the hole the held packets wait behind (CZrTime ms); 0 when none is
    // held.
    uint64_t DueMs() const { return held > 0 ? wait.deadline : 0; }
    // The next packet to hand on (valid until the next Push or Poll), or null when there is
    // none.
    const uint8_t* Next(uint32_t& n);

    uint32_t dropped = 0;  // duplicates and packets that came after they were given up

private:
    struct Slot {
        bool used = false;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        CZrString bytes{0, 5};
    };
    struct Ready {
        const uint8_t* bytes;
        uint32_t n;
    };

    void Emit(const uint8_t* bytes, uint32_t n, uint16_t sequence, uint32_t timestamp);
    void EmitSlot(Slot& slot);
    // Hands on the held packets that follow the last one handed on without a hole.
    void Drain();
    // Gives up the hole before the first held packet and hands on what follows it.
    void SkipHole();
    // SkipHole as long as a limit is passed.
    void ReleaseWhileOverdue();
    // Hands on every held packet in order, holes skipped.
    void ReleaseAll();
    void DropAll();
    uint32_t FramesHeld() const;

    Slot slots[kSlots];
    Ready ready[kSlots + 1];
    uint32_t readyCount = 0;
    uint32_t readyNext = 0;
    uint32_t held = 0;
    bool synced = false;
    uint16_t expected = 0;   // sequence number of the next packet to hand on
    uint32_t timestamp = 0;  // of the last packet handed on
    uint32_t ssrc = 0;
    CZrTimeout wait;
};

#endif
