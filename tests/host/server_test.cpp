// The server as a process on a private bus: activation, the single-instance
// and rights checks, the lifetime rule, registration and the configuration
// interface seen by a client.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <ctime>
#include <filesystem>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "client/config_client.h"
#include "common/bstr_text.h"
#include "platform/registry.h"
#include "server/host/bus_files.h"
#include "server/host/registration.h"
#include "tests/library/test_extractor_markers.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/server_harness.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using client::BusChoice;
using client::ConfigClient;
using test::ServerHarness;

// Two different refusals end with this status: a second server and a user without rights. A test
// that expects it needs further evidence to tell which one it met.
constexpr int kEFailStatus = 5;

// Fractional seconds on the steady clock, so a change of the system time during a test cannot move
// the measured quit delays.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServerTest : public ::testing::Test {
  protected:
    explicit ServerTest(test::ServerBuild build = test::ServerBuild::ForTests,
                        std::optional<std::chrono::milliseconds> quitDelay = std::nullopt)
        : harness_(build, quitDelay) {}

    BusChoice Bus() const { return BusChoice{harness_.BusAddress()}; }

    // The pid of the server a client has just activated.
    pid_t ActivatedServer() {
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // failure the test goes on with -1, so the result must not be handed to kill(), where -1
        // means every process that may be signalled.
        std::optional<pid_t> pid = harness_.ServerPid();
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(-1);
    }

    // Starts a server whose pass at start reads `media`/stuck.mp3 with the
    // test extractor, which hangs on it, and returns once the reader has the
    // file (-1 when it never had it). Asked() tells what the reader was asked.
    pid_t SpawnWithAPassHeldByAHungReader(const std::string& media) {
        ::setenv("KIVO_EXTRACTOR", KIVO_TEST_BIN_DIR "/kivo-test-extractor", 1);
        ::setenv("KIVO_TEST_EXTRACTOR_LOG", AskedLog().c_str(), 1);
        std::filesystem::create_directories(media);
        std::ofstream(media + "/stuck.mp3") << test::kHangMarker << "....";
        // Shared and never walked: the pass at start reads the file.
        harness_.ExecuteSql(
            "INSERT INTO MediaItems VALUES (20, 13, 'media', '', '', '', 1, 0, '0', '" + media +
            "', 0, NULL, 0);");
        const pid_t server = harness_.Spawn({});
        if (!WaitUntil([&] { return Asked().find("/stuck.mp3") != std::string::npos; }))
            return -1;
        return server;
    }
    std::string AskedLog() const { return harness_.Home() + "/asked.log"; }
    std::string Asked() const {
        std::ifstream in(AskedLog());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool WaitUntil(const std::function<bool()>& done) { return test::Eventually(done, 30s); }

    // As a fixture member it outlives the locals of a test body, so clients and locks declared
    // there disconnect before the harness goes.
    ServerHarness harness_;
};

// A metadata reader that hangs on a file (the test extractor's reader)
// holds up neither a configuration call nor SIGTERM: the pass gives way, the
// server ends in order, and the spinning reader goes with it.
TEST_F(ServerTest, AHungMetadataReaderHoldsUpNeitherCallsNorSigterm) {
    const std::string media = harness_.Home() + "/media";
    const std::string other = harness_.Home() + "/other";
    std::filesystem::create_directories(other);
    const pid_t server = SpawnWithAPassHeldByAHungReader(media);
    ASSERT_NE(server, -1);
    const pid_t reader = std::stoi(Asked());

    ConfigClient client(Bus());
    EXPECT_EQ(client.AddSharedFolder(common::WidenBytes(other)), 1);
    EXPECT_EQ(client.GetSharedFolders(), common::WidenBytes(media + ";" + other + ";"));
    EXPECT_TRUE(WaitUntil([&] { return ::kill(reader, 0) != 0; }));

    // The pass the change started hangs on the same file again; SIGTERM ends it.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string lines = Asked();
        return lines.find("/stuck.mp3") != lines.rfind("/stuck.mp3");
    }));
    ::kill(server, SIGTERM);
    EXPECT_EQ(harness_.WaitSpawned(server, 20s), std::optional<int>(0));
}

// top -H and gdb tell the server's threads apart: each carries a name of its
// own. A thread that never named itself carries the name of the thread that
// started it, in the end the program's, which only the main thread may have.
TEST_F(ServerTest, EveryThreadOfTheServerCarriesANameOfItsOwn) {
    const pid_t server = SpawnWithAPassHeldByAHungReader(harness_.Home() + "/media");
    ASSERT_NE(server, -1);
    ConfigClient client(Bus());  // the shutdown monitor follows the clients
    const std::map<pid_t, std::string> threads = test::ThreadNames(server);
    ASSERT_EQ(threads.count(server), 1u);
    const std::string program = threads.at(server);
    std::set<std::string> names;
    for (const auto& [thread, name] : threads) {
        if (thread == server)
            continue;
        EXPECT_NE(name, program) << "thread " << thread << " carries no name of its own";
        names.insert(name);
    }
    for (const char* expected : {"kivo-lifetime", "kivo-upnp", "kivo-query", "kivo-pass"})
        EXPECT_EQ(names.count(expected), 1u) << expected;
    ::kill(server, SIGTERM);
    EXPECT_EQ(harness_.WaitSpawned(server, 20s), std::optional<int>(0));
}

// Nothing starts a server beforehand; constructing the client is what makes the bus launch it.
TEST_F(ServerTest, CreateInstanceActivatesTheServer) {
    ConfigClient client(Bus());
    // rfind with position 0 can match only at the very start, so this is a prefix test and leaves
    // the rest of the path open.
    EXPECT_EQ(client.ObjectPath().rfind("/com/kivo/KivoMediaServer/Config/", 0), 0u);
    EXPECT_EQ(client.GetVersionInfo(), u"Kivo Media Server v1.1");
    // The default, as nothing in this test has set an interval.
    EXPECT_EQ(client.GetScanInterval(), 7200);
}

// The client stays connected throughout, so the first server has no reason to quit while the
// second one tries to start.
TEST_F(ServerTest, SecondServerEndsWithStatusFiveAndLeavesTheFirstServing) {
    ConfigClient client(Bus());
    const pid_t first = ActivatedServer();
    auto second = ServerHarness::Run({ServerHarness::ServerProgram()}, 10s);
    EXPECT_EQ(second.exitStatus, kEFailStatus);
    EXPECT_EQ(client.GetVersionInfo(), u"Kivo Media Server v1.1");
    // The same pid shows that the answer above came from the first server and not from a newly
    // activated one.
    EXPECT_EQ(harness_.ServerPid(), std::optional<pid_t>(first));
}

// The waits of the shipped program itself: the quit delay and the pause after it.
class ShippedServerTest : public ServerTest {
  protected:
    ShippedServerTest() : ServerTest(test::ServerBuild::Shipped) {}
};

// What happens at the end of the quit delay, or must not happen at its end,
// seen on a server whose delay is short. The waits are the shipped program's
// waits in proportion: past the delay and some.
class QuitDelayTest : public ServerTest {
  protected:
    static constexpr std::chrono::milliseconds kQuitDelay = test::kShortQuitDelay;
    QuitDelayTest() : ServerTest(test::ServerBuild::ForTests, kQuitDelay) {}
};

// Only lower bounds are exact: a loaded machine may end the server late, but
// never early. The client comes back well inside the delay (2 s of 5), and
// the server must then stay 5 s after the second fall: had the first fall's
// delay run on, it would end about 4 s after the second.
TEST_F(ShippedServerTest, EachFallToZeroStartsTheQuitDelayAgain) {
    std::optional<ConfigClient> client;
    client.emplace(Bus());
    const pid_t server = ActivatedServer();
    client.reset();  // first fall to zero
    const auto firstRelease = Clock::now();

    // A client returning within the delay keeps the same server.
    std::this_thread::sleep_for(2s);
    client.emplace(Bus());
    ASSERT_LT(SecondsSince(firstRelease), 4.5) << "the client came back too late to tell";
    EXPECT_EQ(harness_.ServerPid(), std::optional<pid_t>(server));
    client.reset();
    const auto lastRelease = Clock::now();

    // Quit 5 s after the last fall to zero, then the 1 s pause.
    ASSERT_TRUE(ServerHarness::WaitForExit(server, 30s));
    const double elapsed = SecondsSince(lastRelease);
    EXPECT_GT(elapsed, 5.5);
    EXPECT_LT(elapsed, 25.0) << "the server did not quit in the end";
}

TEST_F(QuitDelayTest, ClientThatDiesWithoutReleaseStillLetsTheServerQuit) {
    // The client names the server it activated, then dies when told to: the
    // server may be gone before this process could ask, and the delay can
    // only have begun after the word was given.
    int named[2];
    int told[2];
    ASSERT_EQ(::pipe(named), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            ConfigClient client(Bus());
            client.GetVersionInfo();
            const pid_t activated = harness_.ServerPid().value_or(-1);
            char word = 0;
            if (::write(named[1], &activated, sizeof activated) == sizeof activated &&
                ::read(told[0], &word, 1) == 1)
                ::kill(::getpid(), SIGKILL);  // no Release, no orderly disconnect
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(named[1]);
    ::close(told[0]);
    pid_t server = -1;
    const bool gotPid = ::read(named[0], &server, sizeof server) == sizeof server;
    const auto beforeDeath = Clock::now();
    const bool toldToDie = ::write(told[1], "x", 1) == 1;
    ::close(named[0]);
    ::close(told[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(gotPid && toldToDie);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(server, 0);
    ASSERT_TRUE(ServerHarness::WaitForExit(server, 10s));
    EXPECT_GT(SecondsSince(beforeDeath), std::chrono::duration<double>(kQuitDelay).count());
}

TEST_F(QuitDelayTest, ServerWithoutClientsRunsUntilSigtermEndsItInOrder) {
    const pid_t server = harness_.Spawn({});
    EXPECT_FALSE(harness_.WaitSpawned(server, 3 * kQuitDelay).has_value())
        << "quit without ever having a client";
    ASSERT_EQ(harness_.ServerPid(), std::optional<pid_t>(server));
    ::kill(server, SIGTERM);
    EXPECT_EQ(harness_.WaitSpawned(server, 5s), std::optional<int>(0));
}

TEST_F(QuitDelayTest, ClassLockKeepsTheServerAndIsDroppedWithItsClient) {
    std::optional<client::ServerLock> lock;
    lock.emplace(Bus());
    const pid_t server = ActivatedServer();
    EXPECT_TRUE(lock->ServerPresent());
    EXPECT_FALSE(ServerHarness::WaitForExit(server, 3 * kQuitDelay));
    lock.reset();
    EXPECT_TRUE(ServerHarness::WaitForExit(server, 10s));
}

// An sd-bus client that records the order in which the signal and the answer arrive.
TEST_F(ServerTest, GetVersionInfoDeliversServerLogEventBeforeItsAnswer) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, harness_.BusAddress().c_str()), 0);
    // With an address set by hand, sd-bus must be told that the other end is a message bus, so
    // that it says Hello and receives a unique name. This has to happen before sd_bus_start.
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);

    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(bus, "com.kivo.KivoMediaServer", "/com/kivo/KivoMediaServer",
                                 "com.kivo.ClassFactory", "CreateInstance", nullptr, &reply, ""),
              0);
    // The string belongs to the reply message, so it is copied into object before the message is
    // released.
    const char* path = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "o", &path), 0);
    const std::string object = path;
    sd_bus_message_unref(reply);

    // Both handlers write here through their data pointer, so it has to outlive the two slots,
    // which are released at the end of the test.
    struct Events {
        std::vector<std::string> order;
        std::string signalText;
        std::string answer;
    } events;
    sd_bus_slot* match = nullptr;
    // This call waits until the bus has accepted the match. It must come before GetVersionInfo is
    // sent, or the signal could pass unseen.
    ASSERT_GE(sd_bus_match_signal(
                  bus, &match, nullptr, object.c_str(), "com.kivo._IKivoMediaServerConfigEvents",
                  "ServerLogEvent",
                  [](sd_bus_message* m, void* data, sd_bus_error*) {
                      auto* e = static_cast<Events*>(data);
                      // If the message holds no string, text stays null and an empty string is
                      // recorded, which fails the comparison below.
                      const char* text = nullptr;
                      sd_bus_message_read(m, "s", &text);
                      e->order.push_back("signal");
                      e->signalText = text ? text : "";
                      return 0;
                  },
                  &events),
              0);
    sd_bus_slot* call = nullptr;
    // Asynchronous, so that the answer and the signal both go through the same sd_bus_process loop
    // and are handled in order of arrival. A blocking call would return the answer first and leave
    // the signal queued.
    ASSERT_GE(sd_bus_call_method_async(
                  bus, &call, "com.kivo.KivoMediaServer", object.c_str(),
                  "com.kivo.IKivoMediaServerConfig", "GetVersionInfo",
                  [](sd_bus_message* m, void* data, sd_bus_error*) {
                      // An error reply or a timeout arrives here too. It still counts as an answer
                      // and ends the loop, but its text cannot equal the version string.
                      auto* e = static_cast<Events*>(data);
                      const char* text = nullptr;
                      sd_bus_message_read(m, "s", &text);
                      e->order.push_back("answer");
                      e->answer = text ? text : "";
                      return 0;
                  },
                  &events, ""),
              0);
    const auto deadline = Clock::now() + 10s;
    while (events.order.size() < 2 && Clock::now() < deadline) {
        // A positive result means that something was handled and more may be waiting, so the loop
        // asks again before it sleeps.
        if (sd_bus_process(bus, nullptr) > 0)
            continue;
        // The limit is in microseconds: at most 1 s, after which the deadline is checked again.
        sd_bus_wait(bus, 1000000);
    }
    EXPECT_EQ(events.order, (std::vector<std::string>{"signal", "answer"}));
    EXPECT_EQ(events.signalText, "GetVersionInfo() called");
    EXPECT_EQ(events.answer, "Kivo Media Server v1.1");
    sd_bus_slot_unref(call);
    sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(bus);
}

TEST_F(ServerTest, IntrospectionCarriesTheDispIds) {
    ConfigClient client(Bus());
    // An outside program reads the XML as any bus client would. The client above must stay alive,
    // since the object asked belongs to it.
    auto result =
        ServerHarness::Run({"/usr/bin/dbus-send", "--bus=" + harness_.BusAddress(),
                            "--print-reply=literal", "--dest=com.kivo.KivoMediaServer",
                            client.ObjectPath(), "org.freedesktop.DBus.Introspectable.Introspect"},
                           10s);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string& xml = result.out;
    // The eleven methods keep their DISPIDs; the status method follows them.
    const char* methods[] = {"GetVersionInfo",     "GetSharedFolders", "AddSharedFolder",
                             "RemoveSharedFolder", "ForceUpdate",      "SetScanInterval",
                             "GetScanInterval",    "GetPath",          "GetTitle",
                             "GetCreator",         "GetDuration",      "GetStatus"};
    // The DISPID is the array index plus one: GetTitle at index 8 must carry 9. Changing the order
    // of the array changes what is checked.
    for (int dispId = 1; dispId <= 12; ++dispId) {
        const std::string name = methods[dispId - 1];
        const auto start = xml.find("<method name=\"" + name + "\">");
        ASSERT_NE(start, std::string::npos) << name;
        // The search for the annotation is limited to this method's element, so a neighbour's id
        // cannot satisfy it.
        const auto end = xml.find("</method>", start);
        const std::string body = xml.substr(start, end - start);
        EXPECT_NE(body.find("<annotation name=\"com.kivo.DispId\" value=\"" +
                            std::to_string(dispId) + "\"/>"),
                  std::string::npos)
            << name;
    }
    // Output first, input second.
    const auto add = xml.find("<method name=\"AddSharedFolder\">");
    // Both searches start at AddSharedFolder, so arguments of methods described earlier are not
    // found by mistake.
    EXPECT_LT(xml.find("name=\"ID\" type=\"i\" direction=\"out\"", add),
              xml.find("name=\"Folder\" type=\"s\" direction=\"in\"", add));
    EXPECT_NE(xml.find("<arg name=\"Status\" type=\"a{sv}\" direction=\"out\"/>",
                       xml.find("<method name=\"GetStatus\">")),
              std::string::npos);
}

TEST_F(ServerTest, RowLookUpsAnswerFromTheCatalog) {
    // Real folders and files: the pass at start drops rows whose files are gone.
    const std::string media = harness_.Home() + "/media";
    const std::string music = media + "/Music";
    const std::string cafe = media + "/caf\xC3\xA9";
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(cafe);
    std::ofstream(music + "/song.mp3") << "x";
    std::ofstream(music + "/p.jpg") << "x";
    // The first value of a row is the id used in the calls below. For files, GetDuration takes the
    // sixth line of the multi-line text: 205 for the song and -1 for the photo. The folder's text
    // is the bare number 12.
    harness_.ExecuteSql(
        "INSERT INTO MediaItems VALUES (20, 13, 'Music', '', '', '', 1, 0, '12', '" + music +
        "', 0, '" + test::CatalogDateOf(music) +
        "', 0);"
        "INSERT INTO MediaItems VALUES (21, 20, 'Song', 'Artist', '', 'Album', 5, 0, "
        "'0\n4000000\nmp3\n-1\n-1\n205\n128\n-1\n-1\n44100\n2\n\n', '" +
        music +
        "/song.mp3', 0, NULL, 0);"
        "INSERT INTO MediaItems VALUES (22, 20, 'Photo', '', '', '', 4, 0, "
        "'0\n51234\njpg\n640\n480\n-1\n-1\n-1\n-1\n-1\n-1\n\n', '" +
        music +
        "/p.jpg', 0, NULL, 0);"
        "INSERT INTO MediaItems VALUES (23, 13, 'caf' || char(233), '', '', '', 1, 0, '0', '" +
        media + "/caf' || char(233), 0, '" + test::CatalogDateOf(cafe) + "', 0);");
    // Connecting starts the server and with it the pass, so it has to come after the rows and
    // files are in place.
    ConfigClient client(Bus());
    EXPECT_EQ(client.GetDuration(21), 205);  // 3 min 25 s
    EXPECT_EQ(client.GetDuration(22), -1);   // an image
    EXPECT_EQ(client.GetDuration(20), 12);   // a folder: its count
    // An unknown id gives 0, unlike the -1 of an item that has no duration.
    EXPECT_EQ(client.GetDuration(999), 0);   // no row
    EXPECT_EQ(client.GetTitle(21), u"Song");
    EXPECT_EQ(client.GetCreator(21), u"Artist");
    EXPECT_EQ(client.GetTitle(999), u"");
    // The stored bytes C3 A9: decoded by GetPath, one character per byte elsewhere.
    EXPECT_EQ(client.GetPath(23), common::WidenBytes(media) + u"/caf\u00E9");
    EXPECT_EQ(client.GetTitle(23), u"caf\u00C3\u00A9");
    // Row 23 is listed before row 20, so the list does not follow the row ids.
    EXPECT_EQ(client.GetSharedFolders(), common::WidenBytes(cafe + ";" + music + ";"));
}

TEST_F(ServerTest, LateBoundCallsCheckTheirArguments) {
    ConfigClient client(Bus());
    EXPECT_EQ(std::get<int32_t>(client.Invoke("getscaninterval", {}).at(0)), 7200);
    EXPECT_THROW(client.Invoke("NoSuchMethod", {}), client::ConfigError);
    EXPECT_THROW(client.Invoke("GetPath", {std::u16string(u"x")}), client::ConfigError);
}

// A file that cannot be opened gives an empty string, so searches for expected text fail instead
// of throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ServerTest, RegistrationWritesEveryEntryAndUnregistrationLeavesTheRoots) {
    using platform::Hive;
    // Without a name it reads the key's default value. The marker equals no expected text, so a
    // missing value is told apart from an empty one.
    auto value = [](const std::string& key, const std::string& name = "") {
        return platform::RegistryReadValue(Hive::ClassesRoot, key, name).value_or("<missing>");
    };
    const std::string clsidKey = "CLSID\\{39F317C9-7C86-47ae-B10E-8D72A1BEA12A}";
    const std::string appIdKey = "AppID\\{91556716-97AA-4787-8EE7-D8D648886E24}";
    // The path registration must write, in double quotes for LocalServer32 and in single quotes
    // for the Exec line.
    const std::string module = harness_.Home() + "/kivo-media-server";

    // The switch is given with a dash here and with a slash in lower case further down, so both
    // spellings are covered.
    auto reg = ServerHarness::Run({ServerHarness::ServerProgram(), "-RegServer"}, 10s);
    ASSERT_EQ(reg.exitStatus, 0) << reg.err;
    EXPECT_EQ(value(appIdKey), "KivoMediaServerService");
    EXPECT_EQ(value("AppID\\KivoMediaServerService.EXE", "AppID"),
              "{91556716-97AA-4787-8EE7-D8D648886E24}");
    EXPECT_EQ(value("KivoMediaServer.KivoMediaSer.1"), "KivoMediaServerConfig Class");
    EXPECT_EQ(value("KivoMediaServer.KivoMediaSer.1\\CLSID"),
              "{39F317C9-7C86-47ae-B10E-8D72A1BEA12A}");
    EXPECT_EQ(value("KivoMediaServer.KivoMediaServe"), "KivoMediaServerConfig Class");
    EXPECT_EQ(value("KivoMediaServer.KivoMediaServe\\CurVer"), "KivoMediaServer.KivoMediaSer.1");
    EXPECT_EQ(value(clsidKey), "KivoMediaServerConfig Class");
    EXPECT_EQ(value(clsidKey + "\\ProgID"), "KivoMediaServer.KivoMediaSer.1");
    EXPECT_EQ(value(clsidKey + "\\VersionIndependentProgID"), "KivoMediaServer.KivoMediaServe");
    EXPECT_TRUE(platform::RegistryKeyExists(Hive::ClassesRoot, clsidKey + "\\Programmable"));
    EXPECT_EQ(value(clsidKey + "\\LocalServer32"), "\"" + module + "\"");
    EXPECT_EQ(value(clsidKey, "AppID"), "{91556716-97AA-4787-8EE7-D8D648886E24}");
    EXPECT_EQ(value(clsidKey + "\\TypeLib"), "{3E13A53E-3089-4f41-9C86-E51C61D0B845}");
    const std::string activation =
        ReadFile(harness_.DbusDir() + "/services/com.kivo.KivoMediaServer.service");
    EXPECT_NE(activation.find("Name=com.kivo.KivoMediaServer\n"), std::string::npos);
    EXPECT_NE(activation.find("Exec='" + module + "' -Embedding\n"), std::string::npos);
    // Run as root, it also installs the system bus files: the system-wide
    // server runs as the service user, never as root.
    const std::string systemActivation =
        ReadFile(harness_.DbusDir() + "/system-services/com.kivo.KivoMediaServer.service");
    // This check has to accompany the next one, which an empty or missing file would also pass.
    EXPECT_NE(systemActivation.find("\nUser=kivo\n"), std::string::npos) << systemActivation;
    EXPECT_EQ(systemActivation.find("User=root"), std::string::npos);
    EXPECT_EQ(ReadFile(harness_.DbusDir() + "/system.d/com.kivo.KivoMediaServer.conf"),
              SystemPolicyText());

    auto unreg = ServerHarness::Run({ServerHarness::ServerProgram(), "/unregserver"}, 10s);
    ASSERT_EQ(unreg.exitStatus, 0) << unreg.err;
    for (const std::string& gone : {appIdKey, std::string("AppID\\KivoMediaServerService.EXE"),
                                    clsidKey, std::string("KivoMediaServer.KivoMediaSer.1"),
                                    std::string("KivoMediaServer.KivoMediaServe")}) {
        EXPECT_FALSE(platform::RegistryKeyExists(Hive::ClassesRoot, gone)) << gone;
    }
    // Only the server's own keys may go. Other programs keep their entries under these two roots.
    EXPECT_TRUE(platform::RegistryKeyExists(Hive::ClassesRoot, "AppID"));
    EXPECT_TRUE(platform::RegistryKeyExists(Hive::ClassesRoot, "CLSID"));
    for (const char* file : {"/services/com.kivo.KivoMediaServer.service",
                             "/system-services/com.kivo.KivoMediaServer.service",
                             "/system.d/com.kivo.KivoMediaServer.conf"}) {
        EXPECT_FALSE(std::filesystem::exists(harness_.DbusDir() + file)) << file;
    }
}

TEST(Registration, ModulePathIsQuotedWithSingleQuotesDoubled) {
    // The two texts quote differently. The registry form doubles the quote, so it's becomes it''s;
    // the Exec line closes the quoted part, adds an escaped quote and opens it again, giving
    // it'\''s.
    EXPECT_EQ(QuotedModulePath("/opt/it's/kivo-media-server"), "\"/opt/it''s/kivo-media-server\"");
    EXPECT_EQ(ActivationFileText("/opt/it's/kivo-media-server", false),
              "[D-BUS Service]\nName=com.kivo.KivoMediaServer\n"
              "Exec='/opt/it'\\''s/kivo-media-server' -Embedding\n");
}

TEST(BusFiles, SystemFilesRunTheServerAsTheServiceUserAndTheBuildWritesTheSameText) {
    const std::string activation = ActivationFileText("/usr/bin/kivo-media-server", true);
    EXPECT_EQ(activation,
              "[D-BUS Service]\nName=com.kivo.KivoMediaServer\n"
              "Exec='/usr/bin/kivo-media-server' -Embedding\nUser=kivo\n");
    // The optional third argument only appends a line; everything before it stays the same.
    EXPECT_EQ(ActivationFileText("/usr/bin/kivo-media-server", true, "kivo-media-server.service"),
              activation + "SystemdService=kivo-media-server.service\n");
    const std::string policy = SystemPolicyText();
    EXPECT_NE(policy.find("<policy user=\"kivo\">\n    <allow own=\"com.kivo.KivoMediaServer\"/>"),
              std::string::npos);
    EXPECT_EQ(policy.find("root"), std::string::npos);

    // The policy must match in full, while the activation files are checked for single lines only,
    // which leaves their Exec path open.
    const std::string generated = KIVO_BUS_FILES_DIR;
    EXPECT_EQ(ReadFile(generated + "/system.d/com.kivo.KivoMediaServer.conf"), policy);
    const std::string system =
        ReadFile(generated + "/system-services/com.kivo.KivoMediaServer.service");
    EXPECT_NE(system.find("\nUser=kivo\n"), std::string::npos) << system;
    EXPECT_NE(ReadFile(generated + "/services/com.kivo.KivoMediaServer.service")
                  .find("Name=com.kivo.KivoMediaServer\n"),
              std::string::npos);
}

TEST_F(ServerTest, UserInNeitherGroupIsRefusedSilently) {
    namespace fs = std::filesystem;
    // The other user must be able to pass through the parent folder and create the lock file
    // inside. Otherwise the server would fail at the lock and never reach the rights check.
    fs::permissions(fs::path(harness_.LockDir()).parent_path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(harness_.LockDir(), fs::perms::all);
    constexpr uid_t kNobody = 65534;
    auto result = ServerHarness::Run({ServerHarness::ServerProgram()}, 10s, kNobody);
    EXPECT_EQ(result.exitStatus, kEFailStatus);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // It got past the instance lock: the refusal was the rights check's.
    EXPECT_TRUE(std::filesystem::exists(
        harness_.LockDir() + "/Kivo Media Server-313662F0-D5F2-48eb-8906-9E641571EF68.lock"));
}

}  // namespace
}  // namespace kivo::host

namespace kivo::host {
namespace {

std::string KivoConfig() {
    return std::string(KIVO_BIN_DIR) + "/kivo-config";
}

TEST_F(ServerTest, KivoConfigSendsFolderBytesOneCharacterEachAndPrintsThemBack) {
    const std::string folder = harness_.Home() + "/caf\xC3\xA9";
    // A real folder: the pass the addition starts drops folders that do not exist.
    std::filesystem::create_directories(folder);
    // The tool starts the server itself, as no client is connected yet. Its output is the method's
    // result followed by a newline.
    auto add = ServerHarness::Run({KivoConfig(), "AddSharedFolder", folder}, 10s);
    EXPECT_EQ(add.exitStatus, 0) << add.err;
    EXPECT_EQ(add.out, "1\n");

    ConfigClient client(Bus());
    // The é is two bytes in the path and so travels as two characters; WidenBytes builds the same
    // form for the comparison.
    EXPECT_EQ(client.GetSharedFolders(), common::WidenBytes(folder + ";"));

    auto list = ServerHarness::Run({KivoConfig(), "getsharedfolders"}, 10s);
    EXPECT_EQ(list.out, folder + ";\n");
}

TEST_F(ServerTest, FoldersTheEightBitFormCannotNameAreRefusedByTheServerAndByKivoConfig) {
    const std::string cyrillic = harness_.Home() + "/\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE";  // Фото
    const std::string cjk = harness_.Home() + "/\xE4\xB8\xAD\xE6\x96\x87 \xE5\x90\x8D";  // 中文 名
    // Shared folders are listed with a semicolon after each, so this name would read back as two
    // folders. The names above fail for another reason: Ф is U+0424, beyond the 255 an eight-bit
    // character can hold, while é at U+00E9 fits.
    const std::string separator = harness_.Home() + "/a;b";
    for (const std::string& folder : {cyrillic, cjk, separator})
        std::filesystem::create_directories(folder);

    // The folders exist on disk, so a result of 0 cannot be put down to a missing folder.
    ConfigClient client(Bus());
    for (const std::string& folder : {cyrillic, cjk, separator})
        EXPECT_EQ(client.AddSharedFolder(common::WidenBytes(folder)), 0) << folder;
    EXPECT_EQ(client.GetSharedFolders(), u"");

    for (const std::string& folder : {cyrillic, cjk, separator}) {
        auto add = ServerHarness::Run({KivoConfig(), "AddSharedFolder", folder}, 10s);
        // The same status as for a bad argument, with the reason on standard error and nothing on
        // standard output that a script could take for a result.
        EXPECT_EQ(add.exitStatus, 2) << folder;
        EXPECT_NE(add.err.find("cannot be shared: "), std::string::npos) << add.err;
        EXPECT_EQ(add.out, "");
    }
    EXPECT_EQ(client.GetSharedFolders(), u"");
}

TEST_F(ServerTest, KivoConfigRefusesUnknownMethodsAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"NoSuchMethod"}, 2},         {{"GetPath"}, 2},  // missing argument
        {{"GetPath", "12x"}, 2},                          // not a number
        {{"ForceUpdate", "extra"}, 2}, {{}, 2},
    };
    // The program path comes first, then the case's arguments; the last case runs the tool with
    // none at all, hence the guard when it is named in a failure message.
    for (const Case& c : cases) {
        std::vector<std::string> argv{KivoConfig()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = ServerHarness::Run(argv, 10s);
        EXPECT_EQ(result.exitStatus, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE(result.err, "");
    }
}

TEST_F(ServerTest, ServerAnswersWrongArgumentTypesWithAnError) {
    ConfigClient client(Bus());
    // With --print-reply dbus-send waits for the answer, so the server's error reaches its exit
    // status and standard error.
    auto result =
        ServerHarness::Run({"/usr/bin/dbus-send", "--bus=" + harness_.BusAddress(), "--print-reply",
                            "--dest=com.kivo.KivoMediaServer", client.ObjectPath(),
                            "com.kivo.IKivoMediaServerConfig.GetPath", "string:x"},
                           10s);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos)
        << result.err;
    EXPECT_EQ(client.GetVersionInfo(), u"Kivo Media Server v1.1");  // still serving
}

TEST_F(ServerTest, OnlyTheCreatorMayReleaseAnObject) {
    ConfigClient client(Bus());
    // dbus-send opens its own connection and so has another bus name than the client that created
    // the object.
    auto result =
        ServerHarness::Run({"/usr/bin/dbus-send", "--bus=" + harness_.BusAddress(), "--print-reply",
                            "--dest=com.kivo.KivoMediaServer", client.ObjectPath(),
                            "com.kivo.IKivoMediaServerConfig.Release"},
                           10s);
    EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << result.err;
    // An answer on the same object shows that the refused call released nothing.
    EXPECT_EQ(client.GetScanInterval(), 7200);  // the object still lives
}

}  // namespace
}  // namespace kivo::host
