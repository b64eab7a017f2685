#include <sys/time.h>

#include <ctime>
#include <new>

#include "support/zrpacket.h"

namespace {
// The data area follows the object in the same allocation, aligned for any frame layout.
const size_t kHeadSize = (sizeof(CPacket) + 15) & ~size_t(15);
}  // namespace

CPacket* CPacket::Acquire(uint32_t size, uint32_t) {
    // The extra byte lies past capacity, so a full packet still has one byte behind its data.
    void* memory = ::operator new(kHeadSize + size + 1, std::nothrow);
    if (memory == nullptr) return nullptr;
    CPacket* packet = new (memory) CPacket();
    packet->data = static_cast<uint8_t*>(memory) + kHeadSize;
    packet->capacity = size;
    return packet;
}

int32_t CPacket::Release() {
    int32_t left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // The object was built by placement new in raw memory, so it is destroyed and its block
        // freed in two separate steps.
        this->~CPacket();
        ::operator delete(static_cast<void*>(this));
    }
    return left;
}

CPacket::~CPacket() {}

// The members are reached through pointers to members named by the derived class, which is how
// a derived class may touch the protected members of any CPacket.
uint8_t* CZrPacketArea::Begin(const CPacket* packet) {
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(packet)) + kHeadSize;
}

uint32_t CZrPacketArea::Size(const CPacket* packet) {
    return uint32_t(packet->*(&CZrPacketArea::data) - Begin(packet)) +
           packet->*(&CZrPacketArea::capacity);
}

void CZrPacketArea::Show(CPacket* packet, uint8_t* at) {
    const uint32_t size = Size(packet);
    packet->*(&CZrPacketArea::data) = at;
    packet->*(&CZrPacketArea::capacity) = size - uint32_t(at - Begin(packet));
}

bool CZrPacketArea::IsSole(const CPacket* packet) {
    return (packet->*(&CZrPacketArea::refCount)).load(std::memory_order_acquire) == 1;
}

void CPacket::FrameSetTime(const struct timeval* tv) {
    struct timeval now;
    if (tv == nullptr) {
        gettimeofday(&now, nullptr);
        tv = &now;
    }
    time_t seconds = tv->tv_sec;
    struct tm t;
    localtime_r(&seconds, &t);
    // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    time.year = uint16_t(t.tm_year + 1900);
    time.month = uint8_t(t.tm_mon + 1);
    time.day = uint8_t(t.tm_mday);
    time.hour = uint8_t(t.tm_hour);
    time.minute = uint8_t(t.tm_min);
    time.second = uint8_t(t.tm_sec);
    millisecond = uint16_t(tv->tv_usec / 1000);
}
