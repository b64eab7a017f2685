// Diagnostics that cannot flood and never wait: a session's report, and stderr as a pipe that
// nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/rtsp_session.h"
#include "support/zrprintf.h"
#include "support/zrreport.h"

namespace {

using zrtest::PrintCapture;

// Within one period each kind of line is written a few times, the rest counted; the count comes
// out once the period is over, and kinds do not share their allowance.
TEST(Report, LimitsEachKindAndCountsTheRest) {
    static const char kFlood[] = "flood %d\n";
    static const char kOther[] = "other %d\n";
    CZrReport report;
    PrintCapture capture;
    {
        CZrReport::Scope scope(&report);
        for (int i = 0; i < 1000; ++i)
            ZrPrintf(kFlood, i);
        ZrPrintf(kOther, 1);
    }
    EXPECT_EQ(capture.Count("flood "), int(CZrReport::kPerPeriod));
    EXPECT_EQ(capture.Count("other 1"), 1);
    EXPECT_EQ(capture.Count("more like this"), 0);  // the period is not over yet

    std::this_thread::sleep_for(std::chrono::milliseconds(CZrReport::kPeriodMs + 50));
    {
        CZrReport::Scope scope(&report);
        ZrPrintf(kFlood, 1000);
    }
    const std::string summary =
        std::to_string(1000 - CZrReport::kPerPeriod) + " more like this: flood %d";
    EXPECT_EQ(capture.Count(summary), 1) ;
    EXPECT_EQ(capture.Count("flood 1000"), 1);

    // Outside a scope nothing is limited.
    for (int i = 0; i < 10; ++i)
        ZrPrintf(kOther, 2);
    EXPECT_EQ(capture.Count("other 2"), 10);
}

// stderr a pipe that is never read: writing goes on at once, lines that do not fit are dropped,
// and a count of them comes first once the pipe has room again.
TEST(Report, FullStderrPipeDropsLinesWithoutWaiting) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(dup2(pipeEnds[1], STDERR_FILENO), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i)
        ZrPrintf("line %d of a diagnostic flood that nobody reads\n", i);
    const auto took = std::chrono::steady_clock::now() - start;
    std::string got;
    char buffer[65536];
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0)
        got.append(buffer, size_t(n));
    ZrPrintf("after\n");
    std::string after;
    while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0)
        after.append(buffer, size_t(n));
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(got.size(), 0u);
    EXPECT_EQ(got.find("line 19999 "), std::string::npos);  // dropped, not waited for
    EXPECT_EQ(got.back(), '\n');                               // no line cut in two
    EXPECT_EQ(after.find("ZrPrintf: "), 0u) << after;
    EXPECT_NE(after.find(" lines dropped (stderr full).\nafter\n"), std::string::npos) << after;
}

}  // namespace
