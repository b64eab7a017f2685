// Reordering of the RTP packets of a UDP track; see rtpreorder.h.
#include "rtp/rtpreorder.h"

namespace {

const uint32_t kFixedHeader = 12;

uint16_t ReadU16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

const uint32_t CRTPReorder::kSlots;
const uint32_t CRTPReorder::kMaxFrames;
const uint32_t CRTPReorder::kMaxWaitMs;
const int32_t CRTPReorder::kMaxBehind;

void CRTPReorder::Push(const uint8_t* packet, uint32_t n, uint32_t trackSsrc) {
    readyCount = readyNext = 0;
    // Not a version 2 header, or another source: the header check refuses or judges it.
    if (packet == nullptr || n < kFixedHeader || (packet[0] >> 6) != 2) {
        ready[readyCount++] = {packet, n};
        return;
    }
    uint16_t sequence = ReadU16(packet + 2);
    uint32_t packetTimestamp = ReadU32(packet + 4);
    uint32_t packetSsrc = ReadU32(packet + 8);
    if (trackSsrc != 0 && packetSsrc != trackSsrc) {
        ready[readyCount++] = {packet, n};
        return;
    }
    if (!synced || packetSsrc != ssrc) {
        // The first packet, or the first of the source the track has moved to: what is held
        // belongs to the old one.
        DropAll();
        synced = true;
        ssrc = packetSsrc;
        Emit(packet, n, sequence, packetTimestamp);
        return;
    }
    int32_t ahead = int16_t(uint16_t(sequence - expected));
    if (ahead == 0) {
        Emit(packet, n, sequence, packetTimestamp);
        Drain();
        ReleaseWhileOverdue();
        return;
    }
    if (ahead < 0 && ahead >= -kMaxBehind) {
        ++dropped;
        return;
    }
    if (ahead < 0 || uint32_t(ahead) >= kSlots) {
        ReleaseAll();
        Emit(packet, n, sequence, packetTimestamp);
        return;
    }
    Slot& slot = slots[sequence & (kSlots - 1)];
    if (slot.used) {
        ++dropped;
        return;
    }
    slot.bytes.Empty(false);
    if (slot.bytes.AppendDAT(packet, n) < 0) {
        // No room to hold it: the hole is given up and the packet handed on now.
        ReleaseAll();
        Emit(packet, n, sequence, packetTimestamp);
        return;
    }
    slot.used = true;
    slot.sequence = sequence;
    slot.timestamp = packetTimestamp;
    if (held++ == 0) wait.Setup(kMaxWaitMs);
    ReleaseWhileOverdue();
}

void CRTPReorder::Poll() {
    readyCount = readyNext = 0;
    if (held > 0) ReleaseWhileOverdue();
}

const uint8_t* CRTPReorder::Next(uint32_t& n) {
    if (readyNext >= readyCount) return nullptr;
    n = ready[readyNext].n;
    return ready[readyNext++].bytes;
}

void CRTPReorder::Emit(const uint8_t* bytes, uint32_t n, uint16_t sequence,
                       uint32_t packetTimestamp) {
    ready[readyCount++] = {bytes, n};
    expected = uint16_t(sequence + 1);
    timestamp = packetTimestamp;
}

void CRTPReorder::EmitSlot(Slot& slot) {
    slot.used = false;
    --held;
    Emit(reinterpret_cast<const uint8_t*>(slot.bytes.data), slot.bytes.length, slot.sequence,
         slot.timestamp);
}

void CRTPReorder::Drain() {
    for (;;) {
        Slot& slot = slots[expected & (kSlots - 1)];
        if (!slot.used || slot.sequence != expected) break;
        EmitSlot(slot);
    }
    if (held == 0) wait.Setup(0);
}

void CRTPReorder::SkipHole() {
    for (uint32_t k = 1; k < kSlots; ++k) {
        uint16_t sequence = uint16_t(expected + k);
        const Slot& slot = slots[sequence & (kSlots - 1)];
        if (slot.used && slot.sequence == sequence) {
            expected = sequence;
            break;
        }
    }
    Drain();
}

void CRTPReorder::ReleaseWhileOverdue() {
    while (held > 0 && (FramesHeld() > kMaxFrames || wait.Check())) {
        SkipHole();
        // The next hole, if any, gets a wait of its own.
        if (held > 0) wait.Setup(kMaxWaitMs);
    }
}

void CRTPReorder::ReleaseAll() {
    while (held > 0)
        SkipHole();
}

void CRTPReorder::DropAll() {
    for (Slot& slot : slots)
        slot.used = false;
    held = 0;
    wait.Setup(0);
}

// Timestamps among the held packets, in sequence order, that differ from the one before.
uint32_t CRTPReorder::FramesHeld() const {
    uint32_t frames = 0, last = timestamp;
    for (uint32_t k = 1; k < kSlots; ++k) {
        const Slot& slot = slots[uint16_t(expected + k) & (kSlots - 1)];
        if (!slot.used || slot.sequence != uint16_t(expected + k)) continue;
        if (slot.timestamp != last) ++frames;
        last = slot.timestamp;
    }
    return frames;
}
