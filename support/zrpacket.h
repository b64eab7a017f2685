// Module-side access to a packet's data area, for frames assembled in place: the area Acquire
// allocated, the part of it the packet shows the host, and whether anyone else still holds the
// packet. The host sees none of this; CPacket's layout is unchanged.
#ifndef ZR_PACKET_H
#define ZR_PACKET_H

#include <cstdint>

#include "ZrRtsp.h"

class CZrPacketArea : public CPacket {
public:
    // The whole data area of a packet from CPacket::Acquire and its size, whatever part of it
    // the packet shows.
    static uint8_t* Begin(const CPacket* packet);
    static uint32_t Size(const CPacket* packet);
    // Shows the host the area from `at` to its end. at lies inside the area.
    static void Show(CPacket* packet, uint8_t* at);
    // No reference but the caller's is left: the packet may be filled again.
    static bool IsSole(const CPacket* packet);

private:
    CZrPacketArea() = delete;
};

#endif
