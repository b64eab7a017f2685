// Replays saved fuzz inputs through the fuzz harnesses: the seed corpora (real traffic, see
// fuzz/make_corpus.py) and every input that once made a target fail (fuzz/regressions/<target>/).
// In the sanitizer build a regression shows up as the sanitizer's report.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fuzz_harness.h"

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Returns the number of inputs replayed.
size_t Replay(const std::string& target, const std::string& dir) {
    std::vector<std::string> files = FilesIn(dir);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::vector<uint8_t> input = ReadFile(file);
        EXPECT_EQ(zrfuzz::RunTarget(target.c_str(), input.data(), input.size()), 0);
    }
    return files.size();
}

std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const char* const* t = zrfuzz::kTargets; *t != nullptr; ++t)
        out.push_back(*t);
    return out;
}

class FuzzSeeds : public ::testing::TestWithParam<std::string> {};

// Every target has seeds, and each replays without a finding.
TEST_P(FuzzSeeds, ReplayClean) {
    size_t n = Replay(GetParam(), std::string(ZR_SOURCE_DIR) + "/fuzz/corpus/" + GetParam());
    EXPECT_GT(n, 0u) << "no seeds for " << GetParam() << "; run fuzz/make_corpus.py";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// Inputs that once crashed a target, replayed through the same harness. A folder that names no
// target would be skipped silently, so each must name one.
TEST(FuzzRegressions, ReplayClean) {
    const std::string root = std::string(ZR_SOURCE_DIR) + "/fuzz/regressions";
    std::vector<std::string> targets = Targets();
    for (const std::string& dir : FilesIn(root)) {
        std::string name = dir.substr(root.size() + 1);
        EXPECT_NE(std::find(targets.begin(), targets.end(), name), targets.end())
            << dir << " names no fuzz target";
    }
    for (const std::string& target : targets)
        Replay(target, root + "/" + target);
}

}  // namespace
