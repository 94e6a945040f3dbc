#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/catalog_file.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

// A world of its own for one server test: a private dbus-daemon whose
// activation file points at the built server program, and temporary
// folders for the program's home (with a catalog made from the schema), the
// registry, the instance lock and the bus files. The constructor points this
// process's environment at them (each test runs in a process of its own), so
// the daemon, every server it activates and every client share them.
namespace kivo::test {

// The last-write time of a folder as the catalog stores it ("YYYY-MM-DD
// HH:MM:SS" UTC, and ".nnnnnnnnn" when the time has a fraction of a second):
// a planted folder row with this DateT is left alone by the rescan pass that
// every start runs.
std::string CatalogDateOf(const std::string& folder);

// Starts a dbus-daemon with the given configuration file; its pid, and its
// address in `address`. Throws when the daemon does not start.
pid_t StartDbusDaemon(const std::string& configFile, std::string& address);

// Which server program a harness starts. The tests' build is the shipped
// program with the hooks of test_server_hooks.h: its device skips the two
// seconds of silence before its first announcements and it ends without the
// second of pause after its class object is revoked. Tests of those waits
// start the shipped program.
enum class ServerBuild { ForTests, Shipped };

// The quit delay of the tests that wait for what happens at its end (or must
// not happen): short, since nothing in those tests waits for a client to
// come back within it.
inline constexpr std::chrono::milliseconds kShortQuitDelay{500};

class ServerHarness {
  public:
    // `quitDelay` replaces the tests' build's 5 s quit delay (ModuleLifetime)
    // for tests that wait for its end; the shipped program keeps its own.
    explicit ServerHarness(ServerBuild build = ServerBuild::ForTests,
                           std::optional<std::chrono::milliseconds> quitDelay = std::nullopt);
    ~ServerHarness();  // ends the daemon and any server it started
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    const std::string& BusAddress() const { return address_; }
    std::string Home() const { return root_.str() + "/home"; }
    std::string RegistryDir() const { return root_.str() + "/registry"; }
    std::string LockDir() const { return root_.str() + "/lock"; }
    std::string DbusDir() const { return root_.str() + "/dbus"; }
    std::string CatalogFile() const { return Home() + "/KivoMediaServer.mdb"; }
    // The program this harness starts and names in its activation file.
    const std::string& Program() const { return program_; }
    // The tests' build of the server, and the program the install ships.
    static std::string ServerProgram();
    static std::string ShippedProgram();

    // Runs SQL on the test catalog.
    void ExecuteSql(const std::string& sql) const;

    // The pid of the process owning the server's bus name, if any.
    std::optional<pid_t> ServerPid() const;

    // Waits at most `timeout` for a process (not necessarily our child) to end.
    static bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

    // Runs the server (or another program) with arguments and waits for it.
    // `asUser` runs it under that uid/gid with no supplementary groups.
    static ProcessResult Run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout,
                             std::optional<uid_t> asUser = std::nullopt);
    // The same under a whole identity (supplementary groups included).
    static ProcessResult RunAs(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout, const Identity& identity);

    // Starts Program() by hand (as a user would) and returns its pid; the
    // harness ends it at the latest in its destructor.
    pid_t Spawn(const std::vector<std::string>& arguments);
    // The same under another identity; the home, registry and lock folders
    // are opened to every user first, so that an unprivileged server can work.
    // `stderrFile`, when not empty, receives the server's standard error.
    pid_t SpawnAs(const std::vector<std::string>& arguments, const Identity& identity,
                  const std::string& stderrFile = "");
    // Waits for a process started by Spawn; its exit status, or nullopt if it
    // did not end in time.
    std::optional<int> WaitSpawned(pid_t pid, std::chrono::milliseconds timeout);

  private:
    const std::string program_;
    TempDir root_;
    pid_t daemon_ = -1;
    std::string address_;
    std::vector<pid_t> spawned_;
};

}  // namespace kivo::test
