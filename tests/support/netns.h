// Running one test inside a private network namespace of its own.
//
// Multicast groups and port-range settings must never touch the host's interfaces, so a test that
// needs them re-executes its own binary, filtered to itself, under `unshare -n` with lo up,
// multicast on and the multicast route on lo. Inside, ZR_PRIVATE_NETNS is set and the test body
// runs; outside, the test passes or fails with the child, and is skipped where unshare is refused.
//
//     TEST(Suite, Name) {
//         ZR_IN_PRIVATE_NETNS();
//         ... body, run only inside the namespace ...
//     }
#ifndef TESTS_SUPPORT_NETNS_H
#define TESTS_SUPPORT_NETNS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

inline bool InPrivateNetns() {
    return std::getenv("ZR_PRIVATE_NETNS") != nullptr;
}

// Runs the current test again in a new network namespace. 0 when it passed there, positive when it
// failed, -1 when no namespace can be made here (reason says why). With a resolvConf, the test
// gets a mount namespace too, in which that file is bind-mounted on /etc/resolv.conf.
inline int RerunCurrentTestInPrivateNetns(std::string& reason, const std::string& resolvConf = "") {
    const char* path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:\"$PATH\"";
    if (std::system((std::string(path) + " unshare -n true >/dev/null 2>&1").c_str()) != 0) {
        reason = "unshare -n is not permitted here (needs CAP_SYS_ADMIN or user namespaces)";
        return -1;
    }
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        reason = "cannot find the test binary";
        return -1;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    if (!resolvConf.empty() &&
        std::system((std::string(path) + " unshare -n -m true >/dev/null 2>&1").c_str()) != 0) {
        reason = "unshare -m is not permitted here";
        return -1;
    }
    const std::string mount =
        resolvConf.empty() ? "" : "mount --bind '" + resolvConf + "' /etc/resolv.conf && ";
    std::string command = std::string(path) + " ZR_PRIVATE_NETNS=1 unshare -n " +
                          (resolvConf.empty() ? "" : "-m ") + "sh -c '" + mount +
                          "ip link set lo up && "
                          "ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
                          "exec \"$0\" --gtest_filter=\"$1\"' '" +
                          exe + "' '" + filter + "'";
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

#define ZR_IN_PRIVATE_NETNS() ZR_IN_PRIVATE_NETNS_WITH_RESOLVER("")

// The same, with /etc/resolv.conf replaced by the file at path inside the namespace.
#define ZR_IN_PRIVATE_NETNS_WITH_RESOLVER(path)                                      \
    do {                                                                             \
        if (!InPrivateNetns()) {                                                     \
            std::string netnsReason;                                                 \
            int netnsResult = RerunCurrentTestInPrivateNetns(netnsReason, path);     \
            if (netnsResult < 0) GTEST_SKIP() << netnsReason;                        \
            ASSERT_EQ(netnsResult, 0) << "the test failed in its network namespace"; \
            return;                                                                  \
        }                                                                            \
    } while (0)

// Sets the namespace's range of ports that a bind to port 0 picks from.
inline bool SetLocalPortRange(int low, int high) {
    if (!InPrivateNetns()) return false;  // never on the host
    std::ofstream out("/proc/sys/net/ipv4/ip_local_port_range");
    out << low << " " << high << "\n";
    out.close();
    return !out.fail();
}

#endif
