// --help, --version and --service of the server as a process.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/config_client.h"
#include "tests/support/eventually.h"
#include "tests/support/server_harness.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;
using test::ServerHarness;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FolderIsEmpty(const std::string& folder) {
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

// The answer must come before anything that could reach a network or the
// bus: strace lists every socket the process and its threads try to open.
TEST(ProgramOptionsTest, HelpAndVersionAnswerWithoutOpeningAnySocketOrFile) {
    ServerHarness harness;
    struct Case {
        std::vector<std::string> arguments;
        std::string firstLine;
    } cases[] = {
        {{"--help"}, "Usage: kivo-media-server [--service]"},
        {{"-h"}, "Usage: kivo-media-server [--service]"},
        {{"--version"}, "kivo-media-server (Kivo Media Server) " KIVO_VERSION},
        {{"-Embedding", "--help"}, "Usage: kivo-media-server [--service]"},
        {{"-RegServer", "--version"}, "kivo-media-server (Kivo Media Server) " KIVO_VERSION},
    };
    const std::string trace = harness.Home() + "/../strace.txt";
    const std::string home = harness.Home();
    // LeakSanitizer cannot run under ptrace: a sanitizer build's program
    // would end with its fatal error instead of the answer.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS=" + (sanitizerOptions ? std::string(sanitizerOptions) + ":" : "") +
        "detect_leaks=0";
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/usr/bin/strace",
                                      "-f",
                                      "-qq",
                                      "-E",
                                      noLeakCheck,
                                      "-e",
                                      "trace=socket,connect,bind,creat,mkdir,rename",
                                      "-o",
                                      trace,
                                      ServerHarness::ShippedProgram()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto result = ServerHarness::Run(argv, 20s);
        const std::string line = c.arguments.front();
        EXPECT_EQ(result.exitStatus, 0) << line << ": " << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.firstLine) << line;
        EXPECT_EQ(result.err, "") << line;
        const std::string calls = ReadFile(trace);
        EXPECT_EQ(calls, "") << line << " made these calls:\n" << calls;
        // No registration happened either (-RegServer with --version).
        EXPECT_TRUE(FolderIsEmpty(harness.RegistryDir())) << line;
        EXPECT_TRUE(FolderIsEmpty(harness.DbusDir() + "/system-services")) << line;
    }
    EXPECT_FALSE(harness.ServerPid().has_value());
}

// A service holds itself: a configuration client that comes and goes does not
// end it, where a server started for clients ends at the end of its quit
// delay (a short one here) after the last one.
TEST(ProgramOptionsTest, AServiceKeepsServingAfterItsLastClientHasGone) {
    constexpr std::chrono::milliseconds kQuitDelay = test::kShortQuitDelay;
    ServerHarness harness(test::ServerBuild::ForTests, kQuitDelay);
    const pid_t server = harness.Spawn({"--service"});
    test::Eventually([&] { return harness.ServerPid().has_value(); });
    ASSERT_EQ(harness.ServerPid(), std::optional<pid_t>(server));
    {
        client::ConfigClient client(client::BusChoice{harness.BusAddress()});
        EXPECT_EQ(client.GetScanInterval(), 7200);
    }
    EXPECT_FALSE(harness.WaitSpawned(server, 3 * kQuitDelay).has_value())
        << "quit after its client left";
    ::kill(server, SIGTERM);
    EXPECT_EQ(harness.WaitSpawned(server, 10s), std::optional<int>(0));
}

}  // namespace
}  // namespace kivo::host
