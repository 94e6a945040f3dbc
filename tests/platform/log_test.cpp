/*
 * Checks the text that Log puts on standard error and which levels pass the threshold. Each
 * scenario runs in a child process, so the environment variables and the threshold it sets end
 * with that child and don't reach the next one.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/platform/child_process.h"

namespace kivo::platform {
namespace {

// Runs `body` in a child whose standard error is a pipe; what it wrote.
std::string StandardErrorOf(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // The output is read after the child has ended, so what body writes must fit the pipe's
    // buffer, or the child would block.
    int status = test::RunInChild([&] {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        body();
        return 0;
    });
    // While this process holds the write end open, the read loop would never see the end of the
    // stream.
    close(fds[1]);
    std::string out;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    return status == 0 ? out : "child failed";
}

TEST(LogTest, LinesCarryTheirLevelAndRespectTheThreshold) {
    EXPECT_EQ(StandardErrorOf([] {
                  // A journal stream that is not our standard error: the
                  // user redirected it, so the lines follow the redirection.
                  setenv("JOURNAL_STREAM", "1:1", 1);
                  Log(LogLevel::kError, "catalog %s cannot be written", "/x");
                  // A message with its own newline must not gain a second one.
                  Log(LogLevel::kWarning, "folder vanished\n");
                  Log(LogLevel::kDebug, "not shown by default");
                  SetLogThreshold(LogLevel::kWarning);
                  Log(LogLevel::kInfo, "not shown above the threshold");
                  // A level equal to the threshold still passes.
                  Log(LogLevel::kWarning, "%d", 7);
              }),
              "error: catalog /x cannot be written\nwarning: folder vanished\nwarning: 7\n");
}

TEST(LogTest, ThresholdComesFromTheEnvironment) {
    EXPECT_EQ(StandardErrorOf([] {
                  setenv("KIVO_LOG_LEVEL", "debug", 1);
                  Log(LogLevel::kDebug, "shown");
              }),
              "debug: shown\n");
    EXPECT_EQ(StandardErrorOf([] {
                  setenv("KIVO_LOG_LEVEL", "error", 1);
                  Log(LogLevel::kWarning, "hidden");
                  Log(LogLevel::kError, "shown");
              }),
              "error: shown\n");
}

}  // namespace
}  // namespace kivo::platform
