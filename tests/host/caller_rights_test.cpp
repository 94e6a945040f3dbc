// Who may configure the server: every configuration call, CreateInstance and
// LockServer are checked against the rights rule with the caller's unix user
// and groups as the bus reports them. The callers are forked children that
// drop to another identity before they connect; the test itself runs as root.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/config_client.h"
#include "common/bstr_text.h"
#include "common/config_interface.h"
#include "server/host/bus_files.h"
#include "tests/support/eventually.h"
#include "tests/support/server_harness.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;
using client::BusChoice;
using client::ConfigClient;
using test::Identity;
using test::ServerHarness;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const Identity kUnprivileged{kNobody, kNogroup, {}};

std::string KivoConfig() {
    return std::string(KIVO_BIN_DIR) + "/kivo-config";
}

class CallerRightsTest : public ::testing::Test {
  protected:
    BusChoice Bus() const { return BusChoice{harness_.BusAddress()}; }

    // dbus-send of `member` ("interface.Method") to `path` as `identity`.
    test::ProcessResult Send(const Identity& identity, const std::string& path,
                             const std::string& member, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/dbus-send",
                                      "--bus=" + harness_.BusAddress(),
                                      "--print-reply",
                                      "--dest=" + std::string(common::kBusName),
                                      path,
                                      member};
        argv.insert(argv.end(), args.begin(), args.end());
        return ServerHarness::RunAs(argv, 10s, identity);
    }

    ServerHarness harness_;
};

TEST_F(CallerRightsTest, CallerWithoutRightsIsRefusedEveryCallAndChangesNothing) {
    ConfigClient owner(Bus());  // root: activates the server and keeps it
    const std::string object = owner.ObjectPath();
    const std::string config = std::string(common::kConfigInterface) + ".";
    struct Case {
        std::string path;
        std::string member;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {common::kFactoryPath, "com.kivo.ClassFactory.CreateInstance", {}},
        {common::kFactoryPath, "com.kivo.ClassFactory.LockServer", {"boolean:true"}},
        {object, config + "GetVersionInfo", {}},
        {object, config + "GetSharedFolders", {}},
        {object, config + "AddSharedFolder", {"string:/tmp"}},
        {object, config + "RemoveSharedFolder", {"string:/tmp"}},
        {object, config + "ForceUpdate", {}},
        {object, config + "SetScanInterval", {"int32:3600"}},
        {object, config + "GetScanInterval", {}},
        {object, config + "GetPath", {"int32:0"}},
        {object, config + "GetTitle", {"int32:0"}},
        {object, config + "GetCreator", {"int32:0"}},
        {object, config + "GetDuration", {"int32:0"}},
        {object, config + "GetStatus", {}},
    };
    for (const Case& c : cases) {
        const test::ProcessResult result = Send(kUnprivileged, c.path, c.member, c.args);
        EXPECT_NE(result.exitStatus, 0) << c.member;
        EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
            << c.member << ": " << result.err;
        EXPECT_NE(result.err.find("may configure Kivo Media Server"), std::string::npos)
            << c.member << ": " << result.err;
    }
    // None of the refused calls did anything.
    EXPECT_EQ(owner.GetSharedFolders(), u"");
    EXPECT_EQ(owner.GetScanInterval(), 7200);

    // The shell tool tells its user the same, with a failure status.
    const test::ProcessResult tool =
        ServerHarness::RunAs({KivoConfig(), "AddSharedFolder", "/tmp"}, 10s, kUnprivileged);
    EXPECT_EQ(tool.exitStatus, 1);
    EXPECT_NE(tool.err.find("may configure Kivo Media Server"), std::string::npos) << tool.err;
    EXPECT_EQ(owner.GetSharedFolders(), u"");

    // Introspection tells nothing that needs protecting.
    const test::ProcessResult introspect =
        Send(kUnprivileged, object, "org.freedesktop.DBus.Introspectable.Introspect", {});
    EXPECT_EQ(introspect.exitStatus, 0) << introspect.err;
}

TEST_F(CallerRightsTest, AdministratorsAndPowerUsersAreServed) {
    struct Case {
        const char* who;
        Identity identity;
    };
    std::vector<Case> cases = {
        {"root", Identity{0, 0, {}}},
        {"a member of the group root", Identity{kNobody, kNogroup, {0}}},
        {"a user whose own group is root", Identity{kNobody, 0, {}}},
    };
    if (const group* sudo = ::getgrnam("sudo"))
        cases.push_back({"a member of sudo", Identity{kNobody, kNogroup, {sudo->gr_gid}}});
    for (const Case& c : cases) {
        const test::ProcessResult result =
            ServerHarness::RunAs({KivoConfig(), "GetScanInterval"}, 10s, c.identity);
        EXPECT_EQ(result.exitStatus, 0) << c.who << ": " << result.err;
        EXPECT_EQ(result.out, "7200\n") << c.who;
    }
}

// A system bus with the default policy of Debian's system bus (refuse names
// and method calls unless a service's file allows them), with the policy
// file of registration included.
std::string SystemBusConfig(const std::string& policyFile) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <deny own=\"*\"/>\n"
           "    <deny send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\"\n"
           "           send_interface=\"org.freedesktop.DBus\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\"\n"
           "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
           "  </policy>\n"
           "  <include>" +
           policyFile +
           "</include>\n"
           "</busconfig>\n";
}

// Sets an environment variable for one scope.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(CallerRightsTest, SystemPolicyLetsOnlyTheServiceUserOwnTheNameAndAnyoneCallIt) {
    // This machine has no user kivo: the policy names daemon in its place.
    const passwd* service = ::getpwnam("daemon");
    ASSERT_NE(service, nullptr);
    const Identity serviceUser{service->pw_uid, service->pw_gid, {0}};
    test::TempDir dir;
    const std::string policy =
        dir.WriteFile("system.d/policy.conf", SystemPolicyText("daemon")).string();
    const std::string config = dir.WriteFile("system.conf", SystemBusConfig(policy)).string();
    std::string address;
    const pid_t daemon = test::StartDbusDaemon(config, address);
    {
        // The servers and clients below use this bus.
        ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", address);

        // Root may not own the name: a server started as root gives up.
        const pid_t asRoot = harness_.Spawn({});
        EXPECT_EQ(harness_.WaitSpawned(asRoot, 30s), 5);

        // The service user may (its membership of the group root passes the
        // server's own check at start).
        const pid_t server = harness_.SpawnAs({}, serviceUser);
        test::ProcessResult asking;
        test::Eventually(
            [&] {
                asking = ServerHarness::Run({KivoConfig(), "GetScanInterval"}, 10s);
                return asking.exitStatus == 0;
            },
            20s, 100ms);
        // Anyone may call it; the server itself serves root and refuses a
        // user in neither group.
        EXPECT_EQ(asking.exitStatus, 0) << asking.err;
        EXPECT_EQ(asking.out, "7200\n");
        const test::ProcessResult refused =
            ServerHarness::RunAs({KivoConfig(), "GetScanInterval"}, 10s, kUnprivileged);
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_NE(refused.err.find("may configure Kivo Media Server"), std::string::npos)
            << refused.err;

        ::kill(server, SIGTERM);
        EXPECT_TRUE(harness_.WaitSpawned(server, 30s).has_value());
    }
    ::kill(daemon, SIGTERM);
    ServerHarness::WaitForExit(daemon, 10s);
    ::waitpid(daemon, nullptr, 0);
}

TEST_F(CallerRightsTest, FolderTheServersOwnUserCannotReadIsRefusedWithAReason) {
    // The server runs as daemon (its membership of the group root passes the
    // check at start); the folders belong to root and the group root.
    const passwd* service = ::getpwnam("daemon");
    ASSERT_NE(service, nullptr);
    test::TempDir media;
    namespace fs = std::filesystem;
    fs::permissions(media.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    struct Case {
        const char* name;
        fs::perms mode;
        const char* refusal;  // nullptr: shared
    };
    const Case cases[] = {
        {"private", fs::perms::owner_all, "who may not read it"},
        {"enter-only", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
         "who may not read it"},
        {"list-only", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
         "who may not enter it"},
        {"open",
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
             fs::perms::others_read | fs::perms::others_exec,
         nullptr},
    };
    for (const Case& c : cases) {
        fs::create_directory(media.path() / c.name);
        fs::permissions(media.path() / c.name, c.mode);
    }
    const std::string log = media.str() + "/server.err";
    const pid_t server = harness_.SpawnAs({}, Identity{service->pw_uid, service->pw_gid, {0}}, log);
    test::Eventually([&] { return harness_.ServerPid() == server; }, 20s, 100ms);
    ASSERT_EQ(harness_.ServerPid(), server);
    {
        ConfigClient client(Bus());
        for (const Case& c : cases) {
            const std::string folder = media.str() + "/" + c.name;
            EXPECT_EQ(client.AddSharedFolder(common::WidenBytes(folder)), c.refusal ? 0 : 1)
                << c.name;
        }
        EXPECT_EQ(client.GetSharedFolders(), common::WidenBytes(media.str() + "/open;"));
    }
    ::kill(server, SIGTERM);
    EXPECT_TRUE(harness_.WaitSpawned(server, 30s).has_value());
    const std::string err = test::ReadTextFile(log);
    for (const Case& c : cases) {
        if (c.refusal == nullptr)
            continue;
        const std::string line = "Cannot share the folder '" + media.str() + "/" + c.name +
                                 "': Kivo Media Server runs as the user daemon, " + c.refusal;
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
}

}  // namespace
}  // namespace kivo::host
