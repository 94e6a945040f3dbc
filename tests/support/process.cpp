/*
 * Starts programs or functions in child processes, waits for them with or without a time limit,
 * and collects their exit status and output. SpawnProcess and RunProcess both fork and let
 * ExecChild set up descriptors and identity before the program replaces the child. WaitForExit
 * only observes the end of a process, so a child must afterwards be reaped once, by WaitForChild,
 * KillChild or RunProcess itself. The remaining helpers run shell commands and read files, among
 * them the thread names under /proc.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo::test {

namespace {

// Reads until end of file or an error; on a pipe the end comes only when every copy of the write
// end is closed.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The argument vector execvp takes; the strings stay owned by `words`.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    // The pointers refer into words, which must be neither changed nor destroyed before exec.
    // execvp finds the end by the closing null.
    std::vector<char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In a forked child: becomes `identity`; false when the system refuses.
bool BecomeIdentity(const Identity& identity) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    return ::setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
           ::setgid(identity.gid) == 0 && ::setuid(identity.uid) == 0;
}

int ExitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a forked child: only calls that are safe after fork in a threaded
// process, then the program; never returns.
[[noreturn]] void ExecChild(char* const* argv, const SpawnOptions& options) {
    // O_CLOEXEC drops the opened descriptors at exec, while the copies dup2 makes as 1 and 2 do
    // not inherit the flag and stay open.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.append ? O_APPEND : O_TRUNC);
    // An outFile opened below replaces this descriptor, so the file wins when both are given.
    if (options.outFd >= 0)
        ::dup2(options.outFd, 1);
    if (!options.outFile.empty()) {
        const int out = ::open(options.outFile.c_str(), flags, 0644);
        if (out >= 0)
            ::dup2(out, 1);
    }
    if (!options.errFile.empty()) {
        // Sharing one open file gives both streams a common offset; opening it twice without
        // append would let them overwrite each other.
        if (options.errFile == options.outFile) {
            ::dup2(1, 2);
        } else {
            const int err = ::open(options.errFile.c_str(), flags, 0644);
            if (err >= 0)
                ::dup2(err, 2);
        }
    }
    // The identity changes after the files are opened, so these may lie where only the original
    // user can write.
    if (options.identity && !BecomeIdentity(*options.identity))
        ::_exit(126);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty())
        return -1;
    // Everything that allocates happens before the fork, because another thread might hold the
    // heap's lock at that moment.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers = Pointers(words);
    const pid_t pid = ::fork();
    if (pid == 0)
        ExecChild(pointers.data(), options);
    return pid;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when the process ends. Unlike waitpid this works for processes that
    // are not our children, and it leaves a child unreaped.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true;  // already gone
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
    return r > 0;
}

std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout) {
    // A failed SpawnProcess gives -1, which waitpid would take to mean any child.
    if (pid <= 0)
        return -1;
    // On nullopt the child is still running and unreaped; the caller has to wait again or call
    // KillChild.
    if (!WaitForExit(pid, timeout))
        return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return ExitStatusOf(status);
}

void KillChild(pid_t pid) {
    // kill treats 0 as our own process group and -1 as every process we may signal, so neither may
    // get through.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
             const SpawnOptions& options) {
    const pid_t pid = SpawnProcess(argv, options);
    if (pid < 0)
        return -1;
    if (std::optional<int> status = WaitForChild(pid, timeout))
        return *status;
    KillChild(pid);
    return -1;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::optional<Identity>& identity) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the program, which holds only the copies
    // made as its standard output and error.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> words = argv;
    std::vector<char*> pointers = Pointers(words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        SpawnOptions options;
        options.outFd = outPipe[1];
        options.identity = identity;
        ExecChild(pointers.data(), options);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ProcessResult result;
    // Both pipes are read at once: a child that fills one while we wait on
    // the other would never end.
    std::thread errReader([&] { result.err = ReadAll(errPipe[0]); });
    std::thread outReader([&] { result.out = ReadAll(outPipe[0]); });
    // Only kills and does not reap, so that waitpid below can still collect the status. The kill
    // also closes the child's pipe ends, which lets the readers finish.
    if (pid > 0 && !WaitForExit(pid, timeout))
        ::kill(pid, SIGKILL);
    errReader.join();
    outReader.join();
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    // After a failed fork this is skipped and exitStatus keeps its initial -1.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        result.exitStatus = ExitStatusOf(status);
    return result;
}

std::string TextFromChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        // An exception must not unwind into the forked copy of the caller; it is swallowed and the
        // answer stays empty.
        try {
            text = body();
        } catch (...) {
        }
        const char* p = text.data();
        for (size_t left = text.size(); left > 0;) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The pipe is drained before waiting, so a text larger than the pipe's buffer cannot block the
    // child for ever.
    std::string text = pid > 0 ? ReadAll(fds[0]) : std::string();
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return text;
}

bool RunCommand(const std::string& commandLine) {
    const int status = std::system(commandLine.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CommandOutput(const std::string& commandLine) {
    std::string output;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<pid_t, std::string> ThreadNames(pid_t pid) {
    std::map<pid_t, std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // With the error code, a process that does not exist gives an empty range instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string name = ReadTextFile(task.path().string() + "/comm");
        if (name.empty())
            continue;  // the thread ended meanwhile
        if (name.back() == '\n')
            name.pop_back();
        // Each directory under task is named after its thread id.
        names[static_cast<pid_t>(std::stol(task.path().filename().string()))] = name;
    }
    return names;
}

}  // namespace kivo::test
