// CZrSockAddr: numeric hosts of both families read, written back and compared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/zraddress.h"

// Feeds literal addresses to CZrSockAddr through Parse and compares the family, port, host text
// and kernel form that come back. Every row starts with a fresh object, so none depends on an
// earlier one. A rejected text must leave the family kNone, the port 0 and both written forms
// empty.
TEST(ZrSockAddr, ParseAndFormat) {
    const struct {
        const char* input;
        bool ok;
        CZrSockAddr::Family family;
        const char* host;
        const char* urlHost;
    } rows[] = {
        {"192.0.2.7", true, CZrSockAddr::kV4, "192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", true, CZrSockAddr::kV6, "2001:db8::1", "[2001:db8::1]"},
        {"[::1]", true, CZrSockAddr::kV6, "::1", "[::1]"},
        {"fe80::1%251", true, CZrSockAddr::kV6, "fe80::1", "[fe80::1]"},  // %25 as a URL writes '%'
        {"fe80::1%lo", true, CZrSockAddr::kV6, "fe80::1", "[fe80::1]"},
        {"fe80::1%", false, CZrSockAddr::kNone, "", ""},
        {"camera.local", false, CZrSockAddr::kNone, "", ""},  // names are never looked up here
        {"192.0.2", false, CZrSockAddr::kNone, "", ""},
        {"[192.0.2.7", false, CZrSockAddr::kNone, "", ""},
        {"", false, CZrSockAddr::kNone, "", ""},
    };
    for (const auto& row : rows) {
        CZrSockAddr a;
        EXPECT_EQ(a.Parse(row.input, 554), row.ok) << row.input;
        EXPECT_EQ(a.GetFamily(), row.family) << row.input;
        char text[CZrSockAddr::kTextSize];
        // Both written forms drop the scope: fe80::1%251 comes back as fe80::1, with brackets in
        // the URL form.
        a.FormatHost(text, sizeof(text));
        EXPECT_STREQ(text, row.host) << row.input;
        a.FormatUrlHost(text, sizeof(text));
        EXPECT_STREQ(text, row.urlHost) << row.input;
        EXPECT_EQ(a.GetPort(), row.ok ? 554 : 0) << row.input;
    }
}

TEST(ZrSockAddr, KernelFormRoundTripsAndComparesScope) {
    for (const char* host : {"127.0.0.1", "::1", "fe80::1%1"}) {
        CZrSockAddr a;
        ASSERT_TRUE(a.Parse(host, 8554)) << host;
        sockaddr_storage storage{};
        size_t n = a.ToSockaddr(&storage, sizeof(storage));
        ASSERT_GT(n, 0u) << host;
        CZrSockAddr back;
        ASSERT_TRUE(back.FromSockaddr(reinterpret_cast<sockaddr*>(&storage), n)) << host;
        // Equality takes in the port, so 8554 has to survive the trip as well as the address.
        EXPECT_EQ(back, a) << host;
    }
    CZrSockAddr one, two, other;
    ASSERT_TRUE(one.Parse("fe80::1%1"));
    ASSERT_TRUE(two.Parse("fe80::1%2"));
    // Differs from one in the port alone: SameHost ignores that, equality does not.
    ASSERT_TRUE(other.Parse("fe80::1%1", 9));
    EXPECT_FALSE(one.SameHost(two));  // the same address on another link is another peer
    EXPECT_TRUE(one.SameHost(other));
    EXPECT_NE(one, other);
    EXPECT_EQ(one.GetV4(), 0u);
    CZrSockAddr v4;
    ASSERT_TRUE(v4.Parse("127.0.0.1"));
    // GetV4 gives the address in network byte order, and 0 for an IPv6 one.
    EXPECT_EQ(v4.GetV4(), htonl(INADDR_LOOPBACK));
}

TEST(ZrSockAddr, Multicast) {
    const struct {
        const char* host;
        bool multicast;
    } rows[] = {{"224.0.0.1", true}, {"239.255.1.2", true}, {"223.255.255.255", false},
                {"240.0.0.1", false}, {"ff02::1", true},    {"ff3e::8000:1", true},
                {"fe80::1%1", false}, {"::1", false}};
    for (const auto& row : rows) {
        CZrSockAddr a;
        ASSERT_TRUE(a.Parse(row.host)) << row.host;
        EXPECT_EQ(a.IsMulticast(), row.multicast) << row.host;
    }
}
