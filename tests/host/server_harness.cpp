/*
 * Builds the private bus, folders and environment that server tests run in, and starts, watches
 * and ends the processes involved. The constructor prepares the files and environment first and
 * starts the daemon last, because the daemon hands its environment on to the servers it activates.
 * Processes are awaited through pid file descriptors, which also work for servers that are
 * children of the daemon. Run and RunAs collect output and reap the child before returning, while
 * Spawn and SpawnAs record the pid for WaitSpawned or the destructor to reap.
 */
#include "tests/host/server_harness.h"
#include <sys/stat.h>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo::test {

namespace {

using namespace std::chrono_literals;

// Reads until end of file or an error, and keeps what came before an error. A pipe reaches end of
// file once its last write end is closed, so the parent has to close its own copy first.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Listening on a tmpdir lets the daemon pick its own socket name, which is why its address has to
// be read back after the start. The open policy admits servers and clients running under other
// users, which the session default would refuse.
std::string BusConfig(const std::string& servicedir) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <servicedir>" +
           servicedir +
           "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The pointers borrow the strings' buffers: `words` has to outlive the result and stay unchanged.
// The closing null marks the end of the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In a forked child: becomes `identity`; false when the system refuses.
bool BecomeIdentity(const Identity& identity) {
    // The user id goes last: once root is given up, the system would refuse to change the groups.
    return ::setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
           ::setgid(identity.gid) == 0 && ::setuid(identity.uid) == 0;
}

// Gives -1 when no process has this pid; otherwise the caller closes the descriptor.
int PidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::string ServerHarness::ServerProgram() {
    return std::string(KIVO_BIN_DIR) + "/kivo-media-server";
}

ServerHarness::ServerHarness() {
    // The folders have to exist before the catalog and the activation file are written into them.
    for (const auto& dir : {Home(), RegistryDir(), LockDir(), DbusDir() + "/services"}) {
        std::filesystem::create_directories(dir);
    }
    CreateCatalog(Home());
    // The icons live beside the program, which KIVO_HOME stands for.
    for (const auto& entry : std::filesystem::directory_iterator(KIVO_BIN_DIR)) {
        // Searching backwards from position 0 can match at the start only: "icon48.png" would be
        // copied, "myicon.png" would not.
        if (entry.path().filename().string().rfind("icon", 0) == 0)
            std::filesystem::copy_file(entry.path(),
                                       std::filesystem::path(Home()) / entry.path().filename());
    }

    root_.WriteFile("bus/bus.conf", BusConfig(DbusDir() + "/services"));
    root_.WriteFile("dbus/services/com.kivo.KivoMediaServer.service",
                    "[D-BUS Service]\nName=com.kivo.KivoMediaServer\nExec=" + ServerProgram() +
                        " -Embedding\n");

    ::setenv("KIVO_HOME", Home().c_str(), 1);
    ::setenv("KIVO_REGISTRY_DIR", RegistryDir().c_str(), 1);
    ::setenv("KIVO_LOCK_DIR", LockDir().c_str(), 1);
    ::setenv("KIVO_DBUS_DIR", DbusDir().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_STARTER_ADDRESS");
    ::unsetenv("KIVO_TRACE");

    // The forked daemon gets a copy of the environment as it stands now, so the KIVO_ variables
    // above have to be set before this call.
    daemon_ = StartDbusDaemon(root_.str() + "/bus/bus.conf", address_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

ServerHarness::~ServerHarness() {
    // Asked before the daemon is ended, since the bus itself answers this question.
    std::optional<pid_t> server = ServerPid();
    for (pid_t pid : spawned_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
    // An activated server notices the bus going away and ends by itself.
    if (server && !WaitForExit(*server, 5s))
        ::kill(*server, SIGKILL);
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child writes its address to descriptor 3, which is the write end of a pipe, and the parent
// blocks until that line is complete. Its arrival also shows that the bus is listening, so callers
// can connect at once.
pid_t StartDbusDaemon(const std::string& configFile, std::string& address) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::dup2(pipeFds[1], 3);
        std::vector<std::string> words{"dbus-daemon", "--nofork", "--print-address=3",
                                       "--config-file=" + configFile};
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);  // the daemon complains about fd limits when run as root
        ::execvp("dbus-daemon", Pointers(words).data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string line;
    char c = 0;
    // Reading stops at the newline, because the daemon runs on and end of file may not come.
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(pipeFds[0]);
    // End of file without an address means that the child ended early, for example with 127 when
    // the program was not found. It is reaped before the throw.
    if (line.empty()) {
        ::waitpid(daemon, nullptr, 0);
        throw std::runtime_error("dbus-daemon did not start");
    }
    address = line;
    return daemon;
}

void ServerHarness::ExecuteSql(const std::string& sql) const {
    ExecuteSqlOn(CatalogFile(), sql);
}

std::string CatalogDateOf(const std::string& folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + folder);
    std::tm fields{};
    gmtime_r(&info.st_mtime, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    // A whole second gets no suffix; 5 ms past it gives ".005000000", padded to nine digits.
    if (info.st_mtim.tv_nsec == 0)
        return text;
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", info.st_mtim.tv_nsec);
    return std::string(text) + fraction;
}

// Opens a fresh connection for each question and asks the bus for the owner's pid. This request
// does not activate the server, so a name without an owner gives an error reply and hence nullopt.
std::optional<pid_t> ServerHarness::ServerPid() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return std::nullopt;
    std::optional<pid_t> pid;
    if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                               &reply, "s", "com.kivo.KivoMediaServer") >= 0) {
            uint32_t value = 0;
            if (sd_bus_message_read(reply, "u", &value) >= 0)
                pid = static_cast<pid_t>(value);
        }
        // The reply is still null when the call failed, which unref accepts.
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return pid;
}

// A pid descriptor becomes readable when its process ends. Polling it does not reap a child, so a
// later waitpid still gets the exit status.
bool ServerHarness::WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int fd = PidFd(pid);
    if (fd < 0)
        return true;  // already gone
    struct pollfd p {
        fd, POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
    // Zero is a timeout and a negative value a failed poll; both count as not ended.
    return r > 0;
}

ProcessResult ServerHarness::Run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout, std::optional<uid_t> asUser) {
    if (asUser)
        return RunAs(argv, timeout, Identity{*asUser, static_cast<gid_t>(*asUser), {}});
    return RunAs(argv, timeout, Identity{::getuid(), ::getgid(), {}});
}

ProcessResult ServerHarness::RunAs(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout, const Identity& identity) {
    // Without a change the child skips setgroups, which an unprivileged test process would be
    // refused.
    const bool change =
        identity.uid != ::getuid() || identity.gid != ::getgid() || !identity.groups.empty();
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (change && !BecomeIdentity(identity))
            ::_exit(126);
        // A copy, because exec takes writable pointers and `argv` is const.
        std::vector<std::string> words = argv;
        ::execv(words[0].c_str(), Pointers(words).data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ProcessResult result;
    // Both pipes are drained while the child runs. Otherwise a child that filled one pipe would
    // block in its write and be taken for one that hangs.
    std::thread errReader([&] { result.err = ReadAll(errPipe[0]); });
    std::thread outReader([&] { result.out = ReadAll(outPipe[0]); });
    // The kill is safe from pid reuse, as the child stays unreaped until the waitpid below. Its
    // death also closes its pipe ends, which lets the readers finish.
    if (!WaitForExit(pid, timeout))
        ::kill(pid, SIGKILL);
    errReader.join();
    outReader.join();
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit codes pass through, including 126 for a refused identity and 127 for a failed exec; a
    // killed child gives -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

pid_t ServerHarness::Spawn(const std::vector<std::string>& arguments) {
    return SpawnAs(arguments, Identity{::getuid(), ::getgid(), {}});
}

pid_t ServerHarness::SpawnAs(const std::vector<std::string>& arguments, const Identity& identity,
                             const std::string& stderrFile) {
    const bool change =
        identity.uid != ::getuid() || identity.gid != ::getgid() || !identity.groups.empty();
    if (change) {
        namespace fs = std::filesystem;
        // Other users may pass through the root folder but not list it. The activation files below
        // it keep their modes.
        fs::permissions(root_.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const std::string& dir : {Home(), RegistryDir(), LockDir()}) {
            fs::permissions(dir, fs::perms::all);
            // Covers the direct entries present now, such as the catalog file.
            for (const auto& entry : fs::directory_iterator(dir))
                fs::permissions(entry.path(), fs::perms::all);
        }
    }
    std::vector<std::string> words{ServerProgram()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!stderrFile.empty()) {
            // Opened before the identity changes, so the test's own rights decide whether the file
            // can be created. If that fails, the server keeps the inherited standard error.
            const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0)
                ::dup2(err, 2);
        }
        if (change && !BecomeIdentity(identity))
            ::_exit(126);
        ::execv(words[0].c_str(), Pointers(words).data());
        ::_exit(127);
    }
    // From here on the destructor kills and reaps this process unless WaitSpawned has done so
    // first.
    spawned_.push_back(pid);
    return pid;
}

std::optional<int> ServerHarness::WaitSpawned(pid_t pid, std::chrono::milliseconds timeout) {
    if (!WaitForExit(pid, timeout))
        return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once reaped, the pid may be given to another process, so the destructor must not find it
    // here. After a timeout it stays listed.
    std::erase(spawned_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kivo::test
