/*
 * Runs the settings program's main routine with its surroundings replaced: rights, connection,
 * desktop and the step that would show the window. AppRun holds the switches a test sets before
 * Run and the counts and logs it reads afterwards. One test starts the real executable instead, to
 * show that it gives way to an instance lock already held.
 */
#include "settings/settings_app.h"

#include "fake_config_connection.h"
#include "platform/instance_lock.h"
#include "settings/resource_strings.h"
#include "settings/settings_window.h"
#include "tests/support/temp_dir.h"

#include <QProcess>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo::settings::test {
namespace {

// The closures made in Run point back to this object, so it must outlive the call. The server
// state and the desktop log are shared pointers and stay readable after the connection and the
// window are gone.
struct AppRun {
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<DesktopLog> desktop = std::make_shared<DesktopLog>();
    bool privileged = true;
    bool connectThrows = false;
    int connects = 0;
    int windowsRun = 0;
    QStringList listedWhileOpen;

    int Run(const QStringList& arguments) {
        AppEnvironment env;
        env.isPrivilegedUser = [this] { return privileged; };
        env.connect = [this]() -> std::unique_ptr<ConfigConnection> {
            // Counted before the throw, so failed attempts are included.
            ++connects;
            if (connectThrows)
                throw ConfigError("no server");
            return std::make_unique<FakeConfigConnection>(server);
        };
        env.desktop = RecordingDesktop(desktop);
        // The rows are copied here because the window is only lent to this callback by reference.
        env.runWindow = [this](SettingsWindow& window) {
            ++windowsRun;
            for (int i = 0; i < window.FolderList()->topLevelItemCount(); ++i)
                listedWhileOpen << window.FolderList()->topLevelItem(i)->text(0);
        };
        return RunSettings(arguments, "/opt/kivo/bin/lumadesk-settings", std::move(env));
    }
};

TEST(SettingsAppTest, UserWithoutRightsSeesMessage174AndNothingElse) {
    AppRun run;
    run.privileged = false;
    EXPECT_EQ(run.Run({"lumadesk-settings"}), 0);
    ASSERT_EQ(run.desktop->messages.size(), 1u);
    EXPECT_EQ(run.desktop->messages[0].text, ResourceString(174));
    EXPECT_EQ(run.desktop->messages[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(run.connects, 0);
    EXPECT_EQ(run.windowsRun, 0);
}

TEST(SettingsAppTest, PrivilegedUserGetsTheWindowWithTheServersFolders) {
    AppRun run;
    run.server->folders = {"/srv/Music"};
    run.Run({"lumadesk-settings"});
    EXPECT_EQ(run.connects, 1);
    EXPECT_EQ(run.windowsRun, 1);
    EXPECT_EQ(run.listedWhileOpen, QStringList({"/srv/Music"}));
    EXPECT_TRUE(run.desktop->messages.empty());
}

TEST(SettingsAppTest, FirstOnTheCommandLineAddsTheSampleFolder) {
    AppRun run;
    run.Run({"lumadesk-settings", "-first"});
    ASSERT_FALSE(run.server->calls.empty());
    // The folder comes from the program path given in Run, with "lumadesk-settings" replaced by
    // "Sample". It must be the first call, ahead of any listing.
    EXPECT_EQ(run.server->calls.front(), "AddSharedFolder(/opt/kivo/bin/Sample)");
}

TEST(SettingsAppTest, FailedConnectionIsSilentUntilTheRetriesGiveUp) {
    AppRun run;
    run.connectThrows = true;
    // Pauses requested through the recording desktop are logged and return at once, so they do not
    // slow the test.
    run.Run({"lumadesk-settings"});
    ASSERT_EQ(run.desktop->messages.size(), 1u);
    EXPECT_EQ(run.desktop->messages[0].text, ResourceString(kIdsConnectFailed));
    EXPECT_EQ(run.windowsRun, 0);  // the program ends instead of showing the window
}

// The real program, started while this test holds its lock, ends at once and
// silently.
TEST(SettingsAppTest, SecondInstanceEndsAtOnceWithoutAWord) {
    kivo::test::TempDir lockDir;
    ASSERT_EQ(setenv("KIVO_LOCK_DIR", lockDir.str().c_str(), 1), 0);
    platform::InstanceLock first(kSettingsInstanceLockName);
    // The lock is already built by now, and the child gets the variable through its own
    // environment below.
    unsetenv("KIVO_LOCK_DIR");
    ASSERT_TRUE(first.acquired());
    EXPECT_TRUE(std::filesystem::exists(
        lockDir.path() / "Lumadesk Settings-313662F0-D5F2-48eb-8906-9E641571EF68.lock"));

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both processes must use one folder, or they would take different lock files and not meet.
    env.insert("KIVO_LOCK_DIR", QString::fromStdString(lockDir.str()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus");
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(KIVO_BIN_DIR "/lumadesk-settings"), {});
    ASSERT_TRUE(second.waitForStarted(5000));
    // An instance that got past the lock could stay open, so the wait is bounded and the process
    // is ended before the test fails.
    if (!second.waitForFinished(10000)) {
        second.kill();
        second.waitForFinished(2000);
        FAIL() << "the second instance did not end";
    }
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(second.readAllStandardError().isEmpty());
}

}  // namespace
}  // namespace kivo::settings::test
