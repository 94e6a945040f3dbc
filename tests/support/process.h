#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Programs started by tests and benchmarks: the test's own process tree, so
// inside the network namespace its main entered (or the one a benchmark made)
// and never on the machine's network. Every wait is bounded.
//
// Thread-safety: plain functions; a child is waited for by the thread that
// started it (or any one thread).
namespace kivo::test {

// A unix identity to run a child process as.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

struct ProcessResult {
    int exitStatus = -1;  // -1: killed by a signal or did not end in time
    std::string out;
    std::string err;
};

// Runs a program (argv[0] a path, or a name looked up in PATH) to its end and
// returns what it wrote; a program still running after `timeout` is killed.
// With `identity`, the child becomes that user and groups first (exit status
// 126 when the system refuses).
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::optional<Identity>& identity = std::nullopt);

struct SpawnOptions {
    // Files that receive the child's standard output and error; empty: ours.
    // Naming the same file in both sends both there.
    std::string outFile;
    std::string errFile;
    // Appends to the files instead of replacing them.
    bool append = false;
    // A descriptor of ours that becomes the child's standard output (-1: none).
    int outFd = -1;
    std::optional<Identity> identity;
};

// Starts a program and returns its pid without waiting for it; -1 when it
// could not be started.
pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits at most `timeout` for any process (not necessarily our child) to end;
// true when it has ended (or never existed).
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Waits at most `timeout` for a child of ours and reaps it: its exit status
// (-1 when a signal ended it), or nullopt while it still runs.
std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout);

// Ends a child of ours with SIGKILL and reaps it.
void KillChild(pid_t pid);

// Runs a program to its end (bounded by `timeout`, then killed) and returns
// its exit status, -1 when it could not start, ended by a signal or was killed.
int RunToEnd(const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = std::chrono::minutes(10),
             const SpawnOptions& options = {});

// Runs `body` in a forked child and returns the text it returned; empty when
// the child could not be made or ended before it answered. The child leaves
// with _exit, so nothing of the test framework runs twice.
std::string TextFromChild(const std::function<std::string()>& body);

// Runs a command line through the shell; true when it exited with 0.
bool RunCommand(const std::string& commandLine);

// Runs a command line through the shell and returns what it wrote on its
// standard output.
std::string CommandOutput(const std::string& commandLine);

// The whole content of a file; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The threads of a process now, by thread id, with the names they carry (as
// top -H shows them); a thread that never named itself carries the name of
// the thread that started it. Empty when the process does not exist.
std::map<pid_t, std::string> ThreadNames(pid_t pid);

}  // namespace kivo::test
