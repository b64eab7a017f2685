// Figures of the fault, load and churn tests for scripts/reliability-report: each test writes
// one tab-separated file, $ZR_BUILD_DIR/reliability/<suite>.<test>.tsv, replaced on every run,
// so the report always shows the last run of every test. Without ZR_BUILD_DIR (a test binary
// started by hand) the figures go under ZR_BINARY_DIR.
//
// Lines: "# build\t<plain|asan|tsan>" first, then one row per figure, its fields as given.
//
//     zrtest::ReliabilityLog log;                       // named after the running test
//     log.Row({"fault", "handshake", "reset after SETUP", "recovered", "ok"});
#ifndef TESTS_SUPPORT_RELIABILITY_LOG_H
#define TESTS_SUPPORT_RELIABILITY_LOG_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

namespace zrtest {

inline const char* BuildKind() {
#if defined(__SANITIZE_ADDRESS__)
    return "asan";
#elif defined(__SANITIZE_THREAD__)
    return "tsan";
#else
    return "plain";
#endif
}

class ReliabilityLog {
public:
    ReliabilityLog() {
        const char* dir = std::getenv("ZR_BUILD_DIR");
        std::string root = dir != nullptr && *dir ? dir : ZR_BINARY_DIR;
        std::string folder = root + "/reliability";
        mkdir(folder.c_str(), 0755);
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test != nullptr
                               ? std::string(test->test_suite_name()) + "." + test->name()
                               : std::string("unnamed");
        for (char& c : name)
            if (c == '/') c = '_';
        out.open(folder + "/" + name + ".tsv", std::ios::trunc);
        out << "# build\t" << BuildKind() << "\n";
        out.flush();
    }

    void Row(std::initializer_list<std::string> fields) {
        bool first = true;
        for (const std::string& f : fields) {
            if (!first) out << '\t';
            first = false;
            for (char c : f)
                out << (c == '\t' || c == '\n' ? ' ' : c);
        }
        out << '\n';
        out.flush();
    }

private:
    std::ofstream out;
};

// "ok" while the running test has no failure, else "FAILED".
inline std::string Verdict() {
    return ::testing::Test::HasFailure() ? "FAILED" : "ok";
}

}  // namespace zrtest

#endif
