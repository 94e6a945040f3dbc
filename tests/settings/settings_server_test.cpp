// The settings window against the real server, reached through bus
// activation on a private dbus-daemon (the host tests' harness). The process
// runs in a network namespace of its own, so the server's sockets stay in it.
#include "client/config_client.h"
#include "fake_config_connection.h"
#include "settings/server_connection.h"
#include "settings/settings_app.h"
#include "settings/settings_window.h"
#include "tests/support/server_harness.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>

namespace kivo::settings::test {
namespace {

// One QApplication for the whole run, gone before the process's statics are.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[21] = "settings_server_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class SettingsServerTest : public ::testing::Test {
  protected:
    explicit SettingsServerTest(std::optional<std::chrono::milliseconds> quitDelay = std::nullopt)
        : harness(kivo::test::ServerBuild::ForTests, quitDelay) {}

    std::unique_ptr<SettingsWindow> Open() {
        return std::make_unique<SettingsWindow>(std::make_unique<ServerConnection>(),
                                                SettingsWindow::Options{},
                                                RecordingDesktop(desktop));
    }

    // The server's own answer, asked by a client of its own.
    std::u16string ServerFolders() {
        client::ConfigClient client(client::BusChoice{harness.BusAddress()});
        return client.GetSharedFolders();
    }

    QString MakeFolder(const std::string& name) {
        const std::filesystem::path path = media.path() / name;
        std::filesystem::create_directories(path);
        return QString::fromStdString(path.string());
    }

    QStringList Listed(const SettingsWindow& window) {
        QStringList texts;
        for (int i = 0; i < window.FolderList()->topLevelItemCount(); ++i)
            texts << window.FolderList()->topLevelItem(i)->text(0);
        return texts;
    }

    kivo::test::ServerHarness harness;
    kivo::test::TempDir media;
    std::shared_ptr<DesktopLog> desktop = std::make_shared<DesktopLog>();
};

TEST_F(SettingsServerTest, AddListRemoveThroughTheServer) {
    const QString music = MakeFolder("Music");
    const QString cafe = MakeFolder("caf\xC3\xA9");  // "café" on disk, in UTF-8
    auto window = Open();
    EXPECT_TRUE(desktop->messages.empty());
    EXPECT_EQ(window->FolderList()->topLevelItemCount(), 0);
    EXPECT_FALSE(window->Button(SettingsWindow::kIdRemove)->isEnabled());

    window->AddDroppedItems({music, cafe});
    EXPECT_TRUE(desktop->messages.empty());
    QStringList listed = Listed(*window);
    listed.sort();
    QStringList expected = {music, cafe};
    expected.sort();
    EXPECT_EQ(listed, expected);
    // The server holds the UTF-8 bytes, one character each.
    const std::u16string folders = ServerFolders();
    EXPECT_NE(folders.find(
                  (cafe.left(cafe.size() - 1) + QStringLiteral("\u00C3\u00A9;")).toStdU16String()),
              std::u16string::npos);

    // The same folder again: message 155.
    window->AddDroppedItems({music});
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, "The folder " + music + " is already shared");

    // Remove the accented one with the Delete key.
    QTreeWidgetItem* item = window->FolderList()->findItems(cafe, Qt::MatchExactly).value(0);
    ASSERT_NE(item, nullptr);
    window->FolderList()->setCurrentItem(item);
    item->setSelected(true);
    QTest::keyClick(window->FolderList(), Qt::Key_Delete);
    EXPECT_EQ(Listed(*window), QStringList({music}));
    // The server keeps listing a removed folder until a rescan pass deletes
    // it, but adding it again then revives it (1), while a folder still
    // shared answers 0: the path it was sent matched the stored UTF-8.
    client::ConfigClient client(client::BusChoice{harness.BusAddress()});
    EXPECT_EQ(client.AddSharedFolder(QString::fromLatin1(cafe.toUtf8()).toStdU16String()), 1);
    EXPECT_EQ(client.AddSharedFolder(music.toStdU16String()), 0);
}

TEST_F(SettingsServerTest, IntervalAndForceUpdateReachTheServer) {
    auto window = Open();
    // The server's default of 7200 seconds is a row of its own.
    EXPECT_EQ(window->IntervalList()->currentIndex(), 5);
    EXPECT_EQ(window->IntervalList()->currentText(), "2 hours");
    window->IntervalList()->setCurrentIndex(3);
    {
        client::ConfigClient client(client::BusChoice{harness.BusAddress()});
        EXPECT_EQ(client.GetScanInterval(), 43200);
    }
    QTest::mouseClick(window->Button(SettingsWindow::kIdForceUpdate), Qt::LeftButton);
    EXPECT_TRUE(desktop->messages.empty());

    window.reset();
    auto again = Open();
    EXPECT_EQ(again->IntervalList()->currentIndex(), 3);
}

TEST_F(SettingsServerTest, FirstAddsTheSampleFolderBesideTheProgram) {
    // KIVO_HOME (set by the harness) stands for the program's folder.
    std::filesystem::create_directories(harness.Home() + "/Sample");
    int windowsRun = 0;
    QStringList listed;
    AppEnvironment env = AppEnvironment::System();
    env.desktop = RecordingDesktop(desktop);
    env.runWindow = [&](SettingsWindow& window) {
        ++windowsRun;
        listed = Listed(window);
    };
    const QByteArray programPath =
        ToEightBitForm(QString::fromStdString(harness.Home() + "/lumadesk-settings"));
    RunSettings({"lumadesk-settings", "-first"}, programPath, std::move(env));

    EXPECT_EQ(windowsRun, 1);
    EXPECT_TRUE(desktop->messages.empty());
    const QString sample = QString::fromStdString(harness.Home() + "/Sample");
    EXPECT_EQ(listed, QStringList({sample}));
    EXPECT_EQ(ServerFolders(), (sample + ";").toStdU16String());
}

// A server with a short quit delay, for the test that waits for its end.
class SettingsServerQuitTest : public SettingsServerTest {
  protected:
    SettingsServerQuitTest() : SettingsServerTest(kivo::test::kShortQuitDelay) {}
};

TEST_F(SettingsServerQuitTest, ConnectionReleasesItsObjectSoTheServerCanQuit) {
    std::optional<pid_t> server;
    {
        ServerConnection connection;
        ASSERT_TRUE(connection.Connected());
        EXPECT_EQ(connection.GetVersionInfo(), "Kivo Media Server v1.1");
        server = harness.ServerPid();
        ASSERT_TRUE(server.has_value());
    }
    // At the end of its quit delay after its last client the server ends by itself.
    EXPECT_TRUE(kivo::test::ServerHarness::WaitForExit(*server, std::chrono::seconds(12)));
}

// The real program: lock, rights, bus activation and "-first" with the
// program's folder taken from KIVO_HOME. It is ended by this test once the
// server shares the sample folder.
TEST_F(SettingsServerTest, ProgramStartedWithFirstSharesTheSampleFolder) {
    std::filesystem::create_directories(harness.Home() + "/Sample");
    const std::u16string expected =
        QString::fromStdString(harness.Home() + "/Sample;").toStdU16String();
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(KIVO_BIN_DIR "/lumadesk-settings"), {"-first"});
    ASSERT_TRUE(program.waitForStarted(5000));

    // Nothing announces the addition: ask the server a bounded number of times.
    std::u16string folders;
    for (int i = 0; i < 100 && folders != expected; ++i) {
        if (program.waitForFinished(100))
            break;  // the program must stay open
        folders = ServerFolders();
    }
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_EQ(folders, expected);
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(2000);
    }
}

}  // namespace
}  // namespace kivo::settings::test
