#include "rtp/rtpframebuffer.h"

#include <cstring>

#include "support/zrpacket.h"

const uint32_t CRTPFrameBuffer::kHeadroom;
const uint32_t CRTPFrameBuffer::kTail;

namespace {

// Frame bytes an area of this packet holds.
uint32_t FrameRoom(const CPacket* p) {
    return CZrPacketArea::Size(p) - CRTPFrameBuffer::kHeadroom - CRTPFrameBuffer::kTail;
}

void Drop(CPacket*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

}  // namespace

CRTPFrameBuffer::CRTPFrameBuffer(uint32_t n) : reserve(n) {}

CRTPFrameBuffer::~CRTPFrameBuffer() {
    Empty(true);
}

void CRTPFrameBuffer::Use(CPacket* p) {
    packet = p;
    data = reinterpret_cast<char*>(CZrPacketArea::Begin(p) + kHeadroom);
    capacity = FrameRoom(p);
}

bool CRTPFrameBuffer::Reserve(uint32_t n) {
    if (packet != nullptr && n <= capacity) return true;
    if (packet == nullptr) {
        // A packet whose host has let go of it is filled again, when it is large enough.
        for (CPacket** slot : {&delivered, &spare}) {
            CPacket* p = *slot;
            if (p == nullptr || !CZrPacketArea::IsSole(p)) continue;
            *slot = nullptr;
            if (FrameRoom(p) >= n) {
                Use(p);
                return true;
            }
            p->Release();
        }
    }
    // A new area: as large as the largest frame before, growing by half again past it, so that
    // a frame that grows piece by piece is moved a few times at most.
    uint64_t want = reserve;
    if (want < n) want = n;
    if (packet != nullptr && want < uint64_t(capacity) + capacity / 2)
        want = uint64_t(capacity) + capacity / 2;
    if (want > UINT32_MAX - kHeadroom - kTail) return false;
    CPacket* p = CPacket::Acquire(uint32_t(want) + kHeadroom + kTail, 0);
    if (p == nullptr) return false;
    char* old = data;
    CPacket* previous = packet;
    Use(p);
    if (previous != nullptr) {
        if (length > 0) std::memcpy(data, old, length);
        previous->Release();
    }
    if (reserve < capacity) reserve = capacity;
    return true;
}

int32_t CRTPFrameBuffer::Init(uint32_t n) {
    if (n > reserve) reserve = n;
    return Reserve(n) ? 0 : -1;
}

int32_t CRTPFrameBuffer::AppendDAT(const void* bytes, uint32_t n) {
    if (uint64_t(length) + n > 0x7FFFFFFFu) return -1;
    if (!Reserve(length + n)) return -1;
    if (n > 0) std::memcpy(data + length, bytes, n);
    length += n;
    return int32_t(length);
}

void CRTPFrameBuffer::Empty(bool release) {
    length = 0;
    if (!release) return;
    Drop(packet);
    Drop(delivered);
    Drop(spare);
    data = nullptr;
    capacity = 0;
}

uint8_t* CRTPFrameBuffer::Front(uint32_t n) {
    if (n > kHeadroom || !Reserve(length)) return nullptr;
    return reinterpret_cast<uint8_t*>(data) - n;
}

CPacket* CRTPFrameBuffer::Take(uint32_t prefix) {
    if (prefix > kHeadroom || !Reserve(length)) return nullptr;
    CPacket* out = packet;
    std::memset(data + length, 0, kTail);
    CZrPacketArea::Show(out, reinterpret_cast<uint8_t*>(data) - prefix);
    // The packet taken before this one is kept as the spare once nobody else holds it.
    if (delivered != nullptr) {
        if (spare == nullptr && CZrPacketArea::IsSole(delivered))
            spare = delivered;
        else
            delivered->Release();
    }
    out->AddRef();
    delivered = out;
    packet = nullptr;
    data = nullptr;
    length = capacity = 0;
    return out;
}
