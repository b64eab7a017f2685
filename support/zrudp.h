// UDP sockets of the tracks, and datagrams of one socket read in batches with recvmmsg(2),
// straight into storage the caller owns, with a receive buffer sized for a key-frame burst.
#ifndef ZR_UDP_H
#define ZR_UDP_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "support/zraddress.h"

// Opens a non-blocking UDP socket bound to *address (port 0: any) and writes the bound address
// back. The handle, or -1.
int OpenUdpSocket(struct sockaddr_in* address);
// Opens the UDP pair of a track on any local address of the family (IPv4 unless kV6): RTP on
// an even port and RTCP on the next one (RFC 3550 section 11), searched over a few attempts.
// True with both handles and ports set; false with both handles -1 and the ports untouched.
bool OpenUdpPair(int& rtp, int& rtcp, uint16_t& rtpPort, uint16_t& rtcpPort,
                 CZrSockAddr::Family family = CZrSockAddr::kV4);
// Connects a UDP socket to a dotted IPv4 host, so that only that sender's datagrams arrive.
// 0, -1 (not an address, or the connect failed) or -4.
int32_t ConnectUdpSocket(int handle, const char* host, uint16_t port);
// The same to an address value of either family, on a socket of that family.
int32_t ConnectUdpSocket(int handle, const CZrSockAddr& host, uint16_t port);
// Opens a socket on the group's port and joins the group (a numeric IPv4 or IPv6 address,
// brackets and a zone allowed; no lookup). An IPv6 group is joined on the zone's interface,
// else on the one the route to the group names. The handle, or -1.
int MulticastOpen(uint16_t localPort, const char* group, uint16_t port);
void MulticastLeave(int handle, const char* group);

// One datagram read now into out (up to capacity bytes) with its sender. The datagram's whole
// length (more than capacity when it was cut), 0 when none waits, -1 on another error.
int32_t ReceiveDatagram(int handle, uint8_t* out, uint32_t capacity, CZrSockAddr* from);
// Sends one datagram: on the socket's connected peer with to null, else to that address. True
// when the kernel took it whole.
bool SendDatagram(int handle, const uint8_t* data, uint32_t n, const CZrSockAddr* to);

class CZrUdpBatch {
public:
    // Datagrams read per call: one busy socket cannot hold the worker for long.
    static const uint32_t kMaxBatch = 32;
    // Room per datagram in the slots, which lie side by side so that a burst of datagrams of
    // network size touches little memory. A larger datagram goes on into an overflow area of
    // its own past the slots, touched only when such datagrams come.
    static const uint32_t kSlot = 2048;
    static const uint32_t kOverflow = 65536;
    static const uint32_t kStorage = kMaxBatch * (kSlot + kOverflow);
    // Receive buffer asked of the kernel for each socket.
    static const int kKernelRecvBuffer = 2 * 1024 * 1024;

    // Asks for kKernelRecvBuffer on the handle; when the kernel grants less (rmem_max caps it),
    // says so in a diagnostic, once per process.
    static void SizeRecvBuffer(int handle);

    // Reads up to kMaxBatch datagrams now into storage (kStorage bytes). Returns how many were
    // read (0 when none was waiting), or -1 on an error other than "would block". Datagram i
    // is then Data(i), Length(i) bytes, from Source(i) (IPv4, network order; 0 for another
    // family) and from the host IsFrom names (either family). With storage null the datagrams
    // are read and dropped.
    int32_t Receive(int handle, uint8_t* storage);
    const uint8_t* Data(uint32_t i) const { return data[i]; }
    uint32_t Length(uint32_t i) const { return length[i]; }
    uint32_t Source(uint32_t i) const;
    // Datagram i came from host (its address; the port is not compared).
    bool IsFrom(uint32_t i, const CZrSockAddr& host) const;

private:
    const uint8_t* data[kMaxBatch] = {};
    uint32_t length[kMaxBatch] = {};
    sockaddr_in6 from[kMaxBatch] = {};  // room for either family
};

#endif
