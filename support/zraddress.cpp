/*
 * Converts one address between text, the kernel's sockaddr forms and a value that holds the raw
 * bytes. Both ways in clear the object first and set the family only once the input is accepted,
 * so a failed call leaves it empty. The address bytes stay in network order throughout, while port
 * and scope id are kept in host order, so only the port is swapped at the kernel boundary.
 * Formatting and comparing go by the family, which says how many bytes count.
 */
#include "support/zraddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

bool CZrSockAddr::Parse(const char* host, uint16_t portValue) {
    *this = CZrSockAddr();
    if (host == nullptr) return false;
    char text[kTextSize];
    size_t n = std::strlen(host);
    // A URL writes an IPv6 literal in brackets.
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        ++host;
        n -= 2;
    }
    // Leaves room for the NUL: with kTextSize 72, at most 71 characters pass, brackets not
    // counted.
    if (n == 0 || n >= sizeof(text)) return false;
    std::memcpy(text, host, n);
    text[n] = 0;
    if (inet_pton(AF_INET, text, bytes) == 1) {
        family = kV4;
        port = portValue;
        return true;
    }
    // A zone id after '%' names the interface of a link-local address; in a URL the '%' is
    // written "%25".
    uint32_t scope = 0;
    char* zone = std::strchr(text, '%');
    if (zone != nullptr) {
        *zone++ = 0;
        // "fe80::1%25eth0" leaves "eth0", but a bare "%25" has nothing after it and stays
        // interface number 25.
        if (std::strncmp(zone, "25", 2) == 0 && zone[2] != 0) zone += 2;
        if (*zone == 0) return false;
        char* end = nullptr;
        unsigned long number = std::strtoul(zone, &end, 10);
        scope = (end != nullptr && *end == 0) ? uint32_t(number) : if_nametoindex(zone);
        // Index 0 stands for no interface: a name the system does not know and a literal "0" both
        // end here.
        if (scope == 0) return false;
    }
    if (inet_pton(AF_INET6, text, bytes) != 1) {
        std::memset(bytes, 0, sizeof(bytes));
        return false;
    }
    family = kV6;
    port = portValue;
    scopeId = scope;
    return true;
}

bool CZrSockAddr::FromSockaddr(const sockaddr* address, size_t length) {
    *this = CZrSockAddr();
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in v4;
        // Copied out rather than cast, since the caller's buffer need not be aligned for
        // sockaddr_in.
        std::memcpy(&v4, address, sizeof(v4));
        family = kV4;
        port = ntohs(v4.sin_port);
        std::memcpy(bytes, &v4.sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof(v6));
        family = kV6;
        port = ntohs(v6.sin6_port);
        scopeId = v6.sin6_scope_id;
        std::memcpy(bytes, &v6.sin6_addr, 16);
        return true;
    }
    return false;
}

size_t CZrSockAddr::ToSockaddr(void* storage, size_t size) const {
    // Storage too small for the family also gives 0, with nothing written.
    if (family == kV4 && size >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, bytes, 4);
        std::memcpy(storage, &v4, sizeof(v4));
        return sizeof(v4);
    }
    if (family == kV6 && size >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_scope_id = scopeId;
        std::memcpy(&v6.sin6_addr, bytes, 16);
        std::memcpy(storage, &v6, sizeof(v6));
        return sizeof(v6);
    }
    return 0;
}

bool CZrSockAddr::IsMulticast() const {
    if (family == kV4) return (bytes[0] & 0xf0) == 0xe0;
    if (family == kV6) return bytes[0] == 0xff;
    return false;
}

uint32_t CZrSockAddr::GetV4() const {
    if (family != kV4) return 0;
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

void CZrSockAddr::FormatHost(char* out, size_t size) const {
    if (out == nullptr || size == 0) return;
    out[0] = 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == kV4) inet_ntop(AF_INET, bytes, text, sizeof(text));
    if (family == kV6) inet_ntop(AF_INET6, bytes, text, sizeof(text));
    std::snprintf(out, size, "%s", text);
}

void CZrSockAddr::FormatUrlHost(char* out, size_t size) const {
    char text[INET6_ADDRSTRLEN] = {};
    FormatHost(text, sizeof(text));
    if (out == nullptr || size == 0) return;
    std::snprintf(out, size, family == kV6 ? "[%s]" : "%s", text);
}

bool CZrSockAddr::SameHost(const CZrSockAddr& other) const {
    if (family != other.family || scopeId != other.scopeId) return false;
    // The families are equal by now, so either one sets the length; the port is left to
    // operator==.
    return std::memcmp(bytes, other.bytes, family == kV6 ? 16 : 4) == 0;
}
