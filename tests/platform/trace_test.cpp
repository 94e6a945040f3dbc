/*
 * Runs a separate program with tracing on or off and checks what reaches its standard error. The
 * output comes back through a pipe and is split into lines, which must be whole and carry the
 * filler letter of their own thread. A last test checks that the millisecond tick does not run
 * backwards.
 */
#include "platform/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/clock.h"

namespace kivo::platform {
namespace {

// Must match the child program's own constants: 4 * 200 = 800 lines are expected.
constexpr int kThreads = 4;
constexpr int kLines = 200;

// The trace program lives beside this test program.
std::string ChildProgram() {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind('/') + 1) + "platform_trace_child";
}

// Runs the trace program with KIVO_TRACE set to `trace`; its standard error.
std::string RunChildCapturingStderr(const char* trace, int* exitStatus) {
    const std::string child = ChildProgram();
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        setenv("KIVO_TRACE", trace, 1);
        execl(child.c_str(), child.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent held a write end itself, read() would never report end of file.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Drained before waitpid: 800 lines of 619 bytes are more than a pipe usually holds, so a
    // child nobody reads from would block and not exit.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(TraceTest, WholeLinesGoToStandardErrorOnlyWhenEnabled) {
    int status = -1;
    std::istringstream lines(RunChildCapturingStderr("1", &status));
    EXPECT_EQ(status, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), std::string("thread 0 line 000 ").size() + 600)
            << line.substr(0, 40);
        // Character 7 is the thread digit, so a line of thread 2 must carry 600 times 'c'.
        const char letter = static_cast<char>('a' + (line[7] - '0'));
        EXPECT_EQ(line.substr(18), std::string(600, letter));
    }
    EXPECT_EQ(count, kThreads * kLines);

    for (const char* off : {"0", "yes", ""}) {
        EXPECT_EQ(RunChildCapturingStderr(off, &status), "") << off;
        EXPECT_EQ(status, 3) << off;
    }
}

TEST(TickCountTest, NeverGoesBack) {
    uint64_t last = TickCountMs();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = TickCountMs();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace kivo::platform
