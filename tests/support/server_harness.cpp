/*
 * Builds and tears down the private bus and file tree that one server test runs in. The
 * constructor fills the tree, exports its paths as environment variables and only then forks
 * dbus-daemon, because the daemon and the servers it activates inherit the environment as it
 * stands at that fork. A server comes to life either by bus activation through the service file
 * written here, or by a direct spawn that is remembered in spawned_. The destructor kills and
 * reaps the spawned ones, and gives an activated one time to leave with the bus.
 */
#include "tests/support/server_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "tests/support/test_server_hooks.h"

namespace kivo::test {

namespace {

using namespace std::chrono_literals;

// The open policy lets a server or client running under another uid connect and own names. The
// daemon picks its own socket name under /tmp, so the address must be read back after the start.
// The folder goes into the XML unescaped and must hold no markup characters.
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

}  // namespace

std::string ServerHarness::ServerProgram() {
    return std::string(KIVO_TEST_BIN_DIR) + "/kivo-test-server";
}

std::string ServerHarness::ShippedProgram() {
    return std::string(KIVO_BIN_DIR) + "/kivo-media-server";
}

ServerHarness::ServerHarness(ServerBuild build, std::optional<std::chrono::milliseconds> quitDelay)
    : program_(build == ServerBuild::Shipped ? ShippedProgram() : ServerProgram()) {
    // The bus folder is not listed, since WriteFile creates the parents of what it writes.
    for (const auto& dir : {Home(), RegistryDir(), LockDir(), DbusDir() + "/services"}) {
        std::filesystem::create_directories(dir);
    }
    CreateCatalog(Home());
    // The icons live beside the program, which KIVO_HOME stands for.
    for (const auto& entry : std::filesystem::directory_iterator(KIVO_BIN_DIR)) {
        // rfind from position 0 can match only at the very start, so this is a prefix test:
        // "icon48.png" is copied, "myicon.png" is not.
        if (entry.path().filename().string().rfind("icon", 0) == 0)
            std::filesystem::copy_file(entry.path(),
                                       std::filesystem::path(Home()) / entry.path().filename());
    }

    // The service file's Exec line uses program_, so activation starts the same build that Spawn
    // does.
    root_.WriteFile("bus/bus.conf", BusConfig(DbusDir() + "/services"));
    root_.WriteFile(
        "dbus/services/com.kivo.KivoMediaServer.service",
        "[D-BUS Service]\nName=com.kivo.KivoMediaServer\nExec=" + program_ + " -Embedding\n");

    ::setenv("KIVO_HOME", Home().c_str(), 1);
    ::setenv("KIVO_REGISTRY_DIR", RegistryDir().c_str(), 1);
    ::setenv("KIVO_LOCK_DIR", LockDir().c_str(), 1);
    ::setenv("KIVO_DBUS_DIR", DbusDir().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_STARTER_ADDRESS");
    ::unsetenv("KIVO_TRACE");
    // Without a delay the variable is cleared, so that a value inherited from the surrounding
    // environment cannot reach the server.
    if (quitDelay)
        ::setenv(kQuitDelayVariable, std::to_string(quitDelay->count()).c_str(), 1);
    else
        ::unsetenv(kQuitDelayVariable);

    // If this throws, the destructor does not run, but root_ is already built and still removes
    // the tree.
    daemon_ = StartDbusDaemon(root_.str() + "/bus/bus.conf", address_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

ServerHarness::~ServerHarness() {
    // Asked while the daemon still runs, since only the bus can tell which process owns the name.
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

pid_t StartDbusDaemon(const std::string& configFile, std::string& address) {
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the daemon; the copy that dup2 makes at
    // descriptor 3 does not carry the flag and survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::dup2(pipeFds[1], 3);
        std::vector<std::string> words{"dbus-daemon", "--nofork", "--print-address=3",
                                       "--config-file=" + configFile};
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);  // the daemon complains about fd limits when run as root
        // execvp wants a null-terminated array of mutable pointers. They point into the strings of
        // words, which must not change from here on.
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execvp("dbus-daemon", argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Reads up to the newline or the end of the pipe. The parent's own write end has to be closed
    // by now, or a daemon that dies silently would leave this read waiting forever.
    std::string line;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(pipeFds[0]);
    // Nothing was printed, as after a failed exec (exit code 127). The child is reaped before the
    // throw, so that no zombie stays behind.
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
    // A whole second gets no fraction at all, not ".000000000".
    if (info.st_mtim.tv_nsec == 0)
        return text;
    // Padding to nine digits keeps the value right: 5000000 ns becomes ".005000000", where an
    // unpadded number would read as half a second.
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", info.st_mtim.tv_nsec);
    return std::string(text) + fraction;
}

// Opens a connection of its own to address_ for each call. The question goes to the daemon itself,
// so asking does not activate a server. A failed connection and a name without an owner both give
// nullopt.
std::optional<pid_t> ServerHarness::ServerPid() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return std::nullopt;
    std::optional<pid_t> pid;
    // Being a bus client makes sd-bus say Hello on start, which the daemon requires before it
    // takes other calls.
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
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return pid;
}

bool ServerHarness::WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    // The qualifier is needed: a plain WaitForExit would find this member first and call itself
    // without end.
    return test::WaitForExit(pid, timeout);
}

ProcessResult ServerHarness::Run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout, std::optional<uid_t> asUser) {
    // The uid's number serves as the gid too: 1001 runs as uid 1001, gid 1001.
    if (asUser)
        return RunProcess(argv, timeout, Identity{*asUser, static_cast<gid_t>(*asUser), {}});
    return RunProcess(argv, timeout);
}

ProcessResult ServerHarness::RunAs(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout, const Identity& identity) {
    return RunProcess(argv, timeout, identity);
}

pid_t ServerHarness::Spawn(const std::vector<std::string>& arguments) {
    // Our own uid and gid with no groups count as no change in SpawnAs, so the folders keep their
    // permissions.
    return SpawnAs(arguments, Identity{::getuid(), ::getgid(), {}});
}

pid_t ServerHarness::SpawnAs(const std::vector<std::string>& arguments, const Identity& identity,
                             const std::string& stderrFile) {
    const bool change =
        identity.uid != ::getuid() || identity.gid != ::getgid() || !identity.groups.empty();
    SpawnOptions options;
    options.errFile = stderrFile;
    if (change) {
        namespace fs = std::filesystem;
        // mkdtemp makes the root with mode 0700, which would stop another user at the door. Mode
        // 0711 lets them pass through to a known path without listing the root.
        fs::permissions(root_.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const std::string& dir : {Home(), RegistryDir(), LockDir()}) {
            fs::permissions(dir, fs::perms::all);
            // Opens the direct entries only. What is created after this call keeps the mode its
            // creator gives it.
            for (const auto& entry : fs::directory_iterator(dir))
                fs::permissions(entry.path(), fs::perms::all);
        }
        options.identity = identity;
    }
    std::vector<std::string> words{program_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const pid_t pid = SpawnProcess(words, options);
    // Remembered so that the destructor can kill and reap it.
    spawned_.push_back(pid);
    return pid;
}

std::optional<int> ServerHarness::WaitSpawned(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> status = WaitForChild(pid, timeout);
    // An ended child is forgotten because its pid may be reused, and the destructor would then
    // kill a stranger. After a timeout it stays listed.
    if (status)
        std::erase(spawned_, pid);
    return status;
}

}  // namespace kivo::test
