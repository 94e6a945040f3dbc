// Every seed and every kept finding of every fuzz target, run once through the
// target's own code (its checks included): a finding that comes back, or a
// check that no longer holds for a seed, fails here, in the regular suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_replay.h"

namespace kivo::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzFolder = fs::path(KIVO_SOURCE_DIR) / "fuzz";

// The input files of one target in `corpus` or `regressions`, sorted.
std::vector<fs::path> Inputs(const char* folder, const std::string& target) {
    std::vector<fs::path> files;
    const fs::path directory = kFuzzFolder / folder / target;
    if (!fs::is_directory(directory)) {
        return files;
    }
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplayTest, EverySeedAndKeptFindingPassesTheTargetsChecks) {
    const Entry entry = FindTarget(GetParam());
    ASSERT_NE(entry, nullptr);
    std::vector<fs::path> inputs = Inputs("corpus", GetParam());
    EXPECT_FALSE(inputs.empty()) << "a target without seeds in fuzz/corpus/" << GetParam();
    std::vector<fs::path> findings = Inputs("regressions", GetParam());
    inputs.insert(inputs.end(), findings.begin(), findings.end());
    for (const fs::path& input : inputs) {
        const std::string bytes = ReadBytes(input);
        try {
            entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        } catch (const CheckFailure& failure) {
            ADD_FAILURE() << input.lexically_relative(kFuzzFolder).string() << ": "
                          << failure.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// A folder whose target was renamed or dropped would silently stop being
// replayed.
TEST(FuzzReplayFolders, EveryInputFolderNamesARegisteredTarget) {
    for (const char* folder : {"corpus", "regressions"}) {
        const fs::path root = kFuzzFolder / folder;
        if (!fs::is_directory(root)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(root)) {
            EXPECT_NE(FindTarget(entry.path().filename().string()), nullptr)
                << entry.path().lexically_relative(kFuzzFolder).string();
        }
    }
}

}  // namespace
}  // namespace kivo::fuzz
