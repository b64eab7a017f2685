// UDP sockets of the tracks: opening, connecting to the sender, joining and leaving a multicast
// group, batch reads of datagrams (recvmmsg) and the size of a socket's receive buffer.
#include "support/zrudp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/zraddress.h"
#include "support/zrprintf.h"
#include "support/zrsocket.h"

const uint32_t CZrUdpBatch::kMaxBatch;
const uint32_t CZrUdpBatch::kSlot;
const uint32_t CZrUdpBatch::kOverflow;
const uint32_t CZrUdpBatch::kStorage;
const int CZrUdpBatch::kKernelRecvBuffer;

void CZrUdpBatch::SizeRecvBuffer(int handle) {
    static std::atomic<bool> reported{false};
    int size = kKernelRecvBuffer;
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    int granted = 0;
    socklen_t n = sizeof(granted);
    if (getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &granted, &n) != 0) return;
    // Linux reports twice the size asked for (its bookkeeping included), capped by rmem_max.
    if (granted / 2 < kKernelRecvBuffer && !reported.exchange(true))
        ZrPrintf("UDP receive buffer: %d bytes asked, %d granted (net.core.rmem_max caps it); a "
                 "key-frame burst may overflow it.\n",
                 kKernelRecvBuffer, granted / 2);
}

//  storage: | slot 0 | slot 1 | ... | slot 31 | overflow 0 | overflow 1 | ... | overflow 31 |
//  Datagram i is read into slot i and, past kSlot bytes, into overflow i after its first kSlot
//  bytes; such a datagram is then made whole in overflow i.
int32_t CZrUdpBatch::Receive(int handle, uint8_t* storage) {
    mmsghdr messages[kMaxBatch];
    iovec parts[kMaxBatch][2];
    uint8_t scrap[1];
    std::memset(messages, 0, sizeof(messages));
    uint8_t* overflow = storage != nullptr ? storage + kMaxBatch * kSlot : nullptr;
    for (uint32_t i = 0; i < kMaxBatch; ++i) {
        msghdr& m = messages[i].msg_hdr;
        m.msg_name = &from[i];
        m.msg_namelen = sizeof(from[i]);
        m.msg_iov = parts[i];
        if (storage == nullptr) {
            parts[i][0] = {scrap, sizeof(scrap)};
            m.msg_iovlen = 1;
        } else {
            parts[i][0] = {storage + i * kSlot, kSlot};
            parts[i][1] = {overflow + i * kOverflow + kSlot, kOverflow - kSlot};
            m.msg_iovlen = 2;
        }
    }
    int n = recvmmsg(handle, messages, kMaxBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        length[i] = storage != nullptr ? messages[i].msg_len : 0;
        data[i] = storage != nullptr ? storage + i * kSlot : nullptr;
        if (length[i] > kSlot) {
            uint8_t* whole = overflow + i * kOverflow;
            std::memcpy(whole, storage + i * kSlot, kSlot);
            data[i] = whole;
        }
    }
    return n;
}

uint32_t CZrUdpBatch::Source(uint32_t i) const {
    if (from[i].sin6_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(&from[i])->sin_addr.s_addr;
}

bool CZrUdpBatch::IsFrom(uint32_t i, const CZrSockAddr& host) const {
    const sockaddr_in6& f = from[i];
    if (f.sin6_family == AF_INET)
        return host.IsV4() && std::memcmp(&reinterpret_cast<const sockaddr_in*>(&f)->sin_addr,
                                          host.GetBytes(), 4) == 0;
    return f.sin6_family == AF_INET6 && host.IsV6() &&
           std::memcmp(&f.sin6_addr, host.GetBytes(), 16) == 0;
}

namespace {

// The UDP socket of OpenUdpSocket for an address of either family (kernel form, in and out).
int OpenUdpSocketAt(int family, sockaddr_storage* address, socklen_t size) {
    int handle = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return -1;
    // No address reuse on a unicast port: on Linux two UDP sockets that both ask for it may bind
    // the same port, and the even/odd search would then share a port with another session,
    // whose datagrams one socket would get and the other never. (Multicast sockets, which
    // must share the group's port, set it in MulticastOpen.)
    CZrUdpBatch::SizeRecvBuffer(handle);
    CZrSocket::EnableBlock(handle, false);
    if (bind(handle, reinterpret_cast<sockaddr*>(address), size) != 0) {
        close(handle);
        return -1;
    }
    socklen_t length = size;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        close(handle);
        return -1;
    }
    return handle;
}

const int kPortAttempts = 5;

// The any address of the family with a port, in kernel form; its length.
socklen_t AnyAddress(CZrSockAddr::Family family, uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof(out));
    if (family == CZrSockAddr::kV6) {
        sockaddr_in6& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        return sizeof(a);
    }
    sockaddr_in& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return sizeof(a);
}

uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

int OpenUdpSocket(struct sockaddr_in* address) {
    if (address == nullptr) return -1;
    sockaddr_storage storage = {};
    std::memcpy(&storage, address, sizeof(*address));
    const int handle = OpenUdpSocketAt(AF_INET, &storage, sizeof(*address));
    if (handle >= 0) std::memcpy(address, &storage, sizeof(*address));
    return handle;
}

bool OpenUdpPair(int& rtp, int& rtcp, uint16_t& rtpPort, uint16_t& rtcpPort,
                 CZrSockAddr::Family family) {
    rtp = rtcp = -1;
    uint16_t candidate = 0;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        sockaddr_storage address;
        socklen_t size = AnyAddress(family, candidate, address);
        rtp = OpenUdpSocketAt(address.ss_family, &address, size);
        if (rtp < 0) {
            // A port someone else holds stays held: move on to the next even port rather than
            // asking for it again until the attempts run out.
            if (candidate != 0) candidate = static_cast<uint16_t>(candidate + 2);
            continue;
        }
        uint16_t port = PortOf(address);
        if (port % 2 != 0) {
            CZrSocket::CloseHandle(rtp);
            candidate = static_cast<uint16_t>(port + 1);
            continue;
        }
        size = AnyAddress(family, static_cast<uint16_t>(port + 1), address);
        rtcp = OpenUdpSocketAt(address.ss_family, &address, size);
        if (rtcp >= 0) {
            rtpPort = port;
            rtcpPort = PortOf(address);
            return true;
        }
        CZrSocket::CloseHandle(rtp);
        candidate = static_cast<uint16_t>(port + 2);
    }
    rtp = rtcp = -1;
    return false;
}

int32_t ConnectUdpSocket(int handle, const CZrSockAddr& host, uint16_t port) {
    if (handle == -1) return -4;
    char text[CZrSockAddr::kTextSize];
    host.FormatHost(text, sizeof(text));
    if (!host.IsV6()) return host.IsV4() ? ConnectUdpSocket(handle, text, port) : -1;
    CZrSockAddr target = host;
    target.SetPort(port);
    sockaddr_storage address;
    const size_t length = target.ToSockaddr(&address, sizeof(address));
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), socklen_t(length)) != 0) return -1;
    ZrPrintf("UDP connect [%s: %d] success!\n", text, port);
    return 0;
}

int32_t ConnectUdpSocket(int handle, const char* host, uint16_t port) {
    if (handle == -1 || host == nullptr) return -4;
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_aton(host, &address.sin_addr) == 0) return -1;
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
    ZrPrintf("UDP connect [%s: %d] success!\n", host, port);
    return 0;
}

namespace {

// An IPv6 group: a socket of that family alone (an IPv4 datagram to the same port is not the
// group's) on the group's port, joined on the zone's interface, or with none (0) on the one the
// kernel's route to the group names.
int MulticastOpenV6(uint16_t localPort, const CZrSockAddr& group, const char* text, uint16_t port) {
    ZrPrintf("TTTTTTTTTTTTTTTTTT local: %s: %d\n", "::", localPort);
    ZrPrintf("TTTTTTTTTTTTTTTTTT remote: %s: %d\n", text, port);
    int handle = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        ZrPrintf("MulticastOpen error for %s, %d\n", text, port);
        return -1;
    }
    int on = 1;
    setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    CZrUdpBatch::SizeRecvBuffer(handle);
    sockaddr_in6 local = {};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(port);
    ipv6_mreq membership = {};
    std::memcpy(&membership.ipv6mr_multiaddr, group.GetBytes(), 16);
    membership.ipv6mr_interface = group.GetScopeId();
    if (bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(handle, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof(membership)) != 0) {
        close(handle);
        return -1;
    }
    ZrPrintf("OOOOOOOOOOOOOOOOOOOOOOOO Multicast connect success!\n");
    return handle;
}

}  // namespace

int MulticastOpen(uint16_t localPort, const char* group, uint16_t port) {
    CZrSockAddr v6;
    if (v6.Parse(group) && v6.IsV6()) return MulticastOpenV6(localPort, v6, group, port);
    ZrPrintf("TTTTTTTTTTTTTTTTTT local: %s: %d\n", "0.0.0.0", localPort);
    ZrPrintf("TTTTTTTTTTTTTTTTTT remote: %s: %d\n", group != nullptr ? group : "(null)", port);
    if (group == nullptr) return -1;

    char service[16];
    std::snprintf(service, sizeof(service), "%d", port);
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(group, service, &hints, &list) != 0 || list == nullptr) {
        ZrPrintf("MulticastOpen error for %s, %s\n", group, service);
        return -1;
    }
    int handle = -1;
    addrinfo* entry = list;
    for (; entry != nullptr; entry = entry->ai_next) {
        handle = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (handle >= 0) break;
    }
    if (handle < 0) {
        ZrPrintf("MulticastOpen error for %s, %s\n", group, service);
        freeaddrinfo(list);
        return -1;
    }
    sockaddr_in target;
    std::memcpy(&target, entry->ai_addr, sizeof(target));
    freeaddrinfo(list);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target.sin_addr, text, sizeof(text));
    ZrPrintf("AAAAAAAAAAAAAA addr: %s, port: %d\n", text, ntohs(target.sin_port));

    int on = 1;
    setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    CZrUdpBatch::SizeRecvBuffer(handle);

    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = target.sin_port;
    if (bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(handle);
        return -1;
    }
    ip_mreq membership;
    std::memset(&membership, 0, sizeof(membership));
    membership.imr_multiaddr = target.sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        close(handle);
        return -1;
    }
    ZrPrintf("OOOOOOOOOOOOOOOOOOOOOOOO Multicast connect success!\n");
    return handle;
}

// Leaves the multicast group on a socket that joined it (a failure leaves nothing to undo).
void MulticastLeave(int handle, const char* group) {
    CZrSockAddr v6;
    if (v6.Parse(group) && v6.IsV6()) {
        ipv6_mreq membership = {};
        std::memcpy(&membership.ipv6mr_multiaddr, v6.GetBytes(), 16);
        membership.ipv6mr_interface = v6.GetScopeId();
        if (setsockopt(handle, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &membership, sizeof(membership)) ==
            0)
            ZrPrintf("Drop multicast membership success!\n");
        return;
    }
    ip_mreq membership;
    std::memset(&membership, 0, sizeof(membership));
    membership.imr_multiaddr.s_addr = inet_addr(group);
    membership.imr_interface.s_addr = inet_addr("0.0.0.0");
    if (setsockopt(handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof(membership)) == 0)
        ZrPrintf("Drop multicast membership success!\n");
}

int32_t ReceiveDatagram(int handle, uint8_t* out, uint32_t capacity, CZrSockAddr* from) {
    if (handle < 0) return -1;
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    const ssize_t n = recvfrom(handle, out, capacity, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&address), &length);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (from != nullptr && !from->FromSockaddr(reinterpret_cast<sockaddr*>(&address), length))
        *from = CZrSockAddr();
    // A datagram of length 0 reads as 0 too: it carries nothing to use.
    return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

bool SendDatagram(int handle, const uint8_t* data, uint32_t n, const CZrSockAddr* to) {
    if (handle < 0) return false;
    ssize_t sent;
    if (to == nullptr) {
        sent = send(handle, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        sockaddr_storage address;
        const size_t length = to->ToSockaddr(&address, sizeof(address));
        if (length == 0) return false;
        sent = sendto(handle, data, n, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&address), socklen_t(length));
    }
    return sent == ssize_t(n);
}
