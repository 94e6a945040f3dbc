/*
 * Checks that trace output is complete and unmixed when several threads write at once, and that it
 * appears only when switched on. The trace setting is read once per process, so each setting gets
 * a fresh run of a helper program whose standard error is captured. A separate test covers the
 * tick counter.
 */
#include "platform/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "tests/platform/child_process.h"
#include "tests/support/process.h"

namespace kivo::platform {
namespace {

// Both constants must match those in trace_child.cpp, or the expected total of 800 lines is wrong.
constexpr int kThreads = 4;
constexpr int kLines = 200;

// The trace program lives beside this test program.
std::string ChildProgram() {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind('/') + 1) + "platform_trace_child";
}

// Runs the trace program with KIVO_TRACE set to `trace`; its standard error.
std::string RunChildCapturingStderr(const char* trace, int* exitStatus) {
    test::ScopedEnv variable("KIVO_TRACE", trace);
    const test::ProcessResult result = test::RunProcess({ChildProgram()}, std::chrono::seconds(30));
    *exitStatus = result.exitStatus;
    return result.err;
}

TEST(TraceTest, WholeLinesGoToStandardErrorOnlyWhenEnabled) {
    int status = -1;
    std::istringstream lines(RunChildCapturingStderr("1", &status));
    EXPECT_EQ(status, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // An 18-character prefix plus 600 filler characters; interleaved writes would change the
        // length.
        ASSERT_EQ(line.size(), std::string("thread 0 line 000 ").size() + 600)
            << line.substr(0, 40);
        // Index 7 holds the thread digit, so thread 2 must have filled its line with 'c'.
        const char letter = static_cast<char>('a' + (line[7] - '0'));
        EXPECT_EQ(line.substr(18), std::string(600, letter));
    }
    EXPECT_EQ(count, kThreads * kLines);

    for (const char* off : {"0", "yes", ""}) {
        EXPECT_EQ(RunChildCapturingStderr(off, &status), "") << off;
        // The helper exits with 3 when tracing is off.
        EXPECT_EQ(status, 3) << off;
    }
}

TEST(TickCountTest, NeverGoesBack) {
    uint64_t last = TickCountMs();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = TickCountMs();
        // Equal readings are fine, as many calls fit into one millisecond.
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace kivo::platform
