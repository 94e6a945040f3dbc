// Pictures of both windows for a person to look at, taken on a real display:
//   KIVO_SCREENSHOT_DIR=/tmp/shots QT_QPA_PLATFORM=xcb
//   xvfb-run -s "-screen 0 1024x768x24" settings_test --gtest_filter='Screenshot*'
// Skipped unless KIVO_SCREENSHOT_DIR is set.
#include "fake_config_connection.h"
#include "settings/about_box.h"
#include "settings/settings_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kivo::settings::test {
namespace {

// Runs the event loop for about 300 ms so that shown windows are mapped and painted before the
// screen is grabbed. The loop goes by the clock because one processEvents call may return sooner.
void Settle() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

TEST(ScreenshotTest, BothWindows) {
    const QString dir = qEnvironmentVariable("KIVO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "KIVO_SCREENSHOT_DIR not set";
    QDir().mkpath(dir);

    auto server = std::make_shared<FakeServer>();
    // The fake holds the server's form, one character per UTF-8 byte, so the "é" of the third
    // folder is written as C3 A9.
    server->folders = {"/home/ann/Music", "/home/ann/Pictures/Holidays 2026",
                       QStringLiteral("/srv/media/Vid\u00C3\u00A9os"), "/srv/media/Podcasts"};
    server->interval = 14400;
    auto desktop = std::make_shared<DesktopLog>();
    SettingsWindow window(std::make_unique<FakeConfigConnection>(server), {},
                          RecordingDesktop(desktop));
    window.move(10, 10);
    window.show();
    window.FolderList()->setCurrentItem(window.FolderList()->topLevelItem(1));
    Settle();
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window id 0 grabs the whole screen, so the second picture is taken with the settings window
    // still open.
    ASSERT_TRUE(screen->grabWindow(0).save(dir + "/settings_window.png"));

    // Asks the real machine and not the recording desktop, so the picture may differ between
    // machines.
    AboutBox about([] { return Has3DLibrary(); }, &window);
    about.move(70, 90);
    about.show();
    Settle();
    ASSERT_TRUE(screen->grabWindow(0).save(dir + "/about_box.png"));
}

}  // namespace
}  // namespace kivo::settings::test
