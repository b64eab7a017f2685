// CZrSockAddr: an IPv4 or IPv6 address with a port, as a value.
//
// Every layer above support/ passes addresses as this type, never as sockaddr or a raw integer,
// so that a second address family changes no signature. Comparison ignores nothing but the
// storage's unused bytes: an IPv6 scope id counts, because fe80::1%eth0 and fe80::1%eth1 are
// different peers.
#ifndef ZR_ADDRESS_H
#define ZR_ADDRESS_H

#include <cstddef>
#include <cstdint>

struct sockaddr;

class CZrSockAddr {
public:
    enum Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };
    // Longest text of Format: an IPv6 address in brackets, a zone, a colon and a port.
    static const size_t kTextSize = 72;

    CZrSockAddr() = default;
    // From a numeric host ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"; brackets allowed) and a
    // port. Names are not looked up: false for anything that is not an address.
    bool Parse(const char* host, uint16_t port = 0);
    // From a kernel address of either family; false (and empty) for any other family.
    bool FromSockaddr(const sockaddr* address, size_t length);
    // Writes the kernel form into storage of at least sizeof(sockaddr_in6) bytes; its length,
    // 0 when empty.
    size_t ToSockaddr(void* storage, size_t size) const;

    Family GetFamily() const { return family; }
    bool IsEmpty() const { return family == kNone; }
    bool IsV4() const { return family == kV4; }
    bool IsV6() const { return family == kV6; }
    // IPv4 multicast (224.0.0.0/4) or IPv6 multicast (ff00::/8).
    bool IsMulticast() const;
    uint16_t GetPort() const { return port; }
    void SetPort(uint16_t value) { port = value; }
    uint32_t GetScopeId() const { return scopeId; }
    // The IPv4 address in network byte order (0 for IPv6 or empty): for the IPv4-only corners
    // that remain, such as the socket tests.
    uint32_t GetV4() const;
    const uint8_t* GetBytes() const { return bytes; }

    // The address alone, without port or zone ("192.0.2.1", "2001:db8::1"); "" when empty.
    void FormatHost(char* out, size_t size) const;
    // The address as a URL writes it: IPv6 in brackets ("[2001:db8::1]"), IPv4 as it is.
    void FormatUrlHost(char* out, size_t size) const;

    // Same family, bytes and scope; the port only when withPort.
    bool SameHost(const CZrSockAddr& other) const;
    bool operator==(const CZrSockAddr& other) const {
        return SameHost(other) && port == other.port;
    }
    bool operator!=(const CZrSockAddr& other) const { return !(*this == other); }

private:
    Family family = kNone;
    uint16_t port = 0;
    uint32_t scopeId = 0;
    uint8_t bytes[16] = {};  // 4 bytes for IPv4, 16 for IPv6, network order
};

#endif
