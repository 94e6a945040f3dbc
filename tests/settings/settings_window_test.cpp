/*
 * Runs the settings window against a fake server and a recording desktop, then checks the listed
 * folders, the calls sent and the messages shown. The window talks to the server while it is being
 * constructed, so a test sets up answers and failures before it calls Open() and can inspect the
 * results as soon as Open() returns. Folder names cross the interface as UTF-8 bytes, one
 * character per byte, while the list shows them decoded. Tests reach the window through its public
 * methods or through Qt events, and real directories are made where a drop must tell folders from
 * files.
 */
#include "settings/settings_window.h"

#include "fake_config_connection.h"
#include "settings/about_box.h"
#include "settings/resource_strings.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>

namespace kivo::settings::test {
namespace {

using namespace std::chrono_literals;

// U+00C3 U+00A9: the UTF-8 bytes of "é" as the interface carries them.
const QString kAcuteOnTheWire = QStringLiteral("\u00C3\u00A9");

// Holds the server and desktop that a test shares with its window. GoogleTest builds a new fixture
// for each test, so state carries over only between windows opened within the same test.
class SettingsWindowTest : public ::testing::Test {
  protected:
    // The window takes ownership of the connection, but the connection and the test hold the same
    // server object, so the test can still change answers and read calls afterwards. Replacing
    // `server` affects only windows opened later.
    std::unique_ptr<SettingsWindow> Open(
        const QString& commandLine = "lumadesk-settings",
        const QByteArray& programPath = "/opt/kivo/bin/lumadesk-settings") {
        SettingsWindow::Options options;
        options.commandLine = commandLine;
        options.programPath = programPath;
        return std::make_unique<SettingsWindow>(std::make_unique<FakeConfigConnection>(server),
                                                options, RecordingDesktop(desktop));
    }

    // Reads the rows from top to bottom, so comparing the result with a list checks the order as
    // well as the content.
    QStringList ListedFolders(const SettingsWindow& window) const {
        QStringList texts;
        for (int i = 0; i < window.FolderList()->topLevelItemCount(); ++i)
            texts << window.FolderList()->topLevelItem(i)->text(0);
        return texts;
    }

    // The row must exist: topLevelItem() gives null for an index out of range, and the item is
    // dereferenced below.
    void Select(SettingsWindow& window, int row) {
        QTreeWidgetItem* item = window.FolderList()->topLevelItem(row);
        window.FolderList()->setCurrentItem(item);
        item->setSelected(true);
    }

    // Runs `action`, which should open a modal window; answers the class name
    // of the modal window that opened (empty if none) and closes it.
    QString ModalOpenedBy(const std::function<void()>& action) {
        QString opened;
        // The timer has to be queued before the action runs. A modal window blocks inside its own
        // event loop, so only something already pending can look at it and close it, which then
        // lets the action return.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                opened = QString::fromLatin1(modal->metaObject()->className());
                modal->close();
            }
        });
        action();
        // If the action opened nothing, the timer has not fired yet. It must run here, while
        // `opened`, which it captures by reference, still exists.
        QCoreApplication::processEvents();
        return opened;
    }

    // Shared with the window's connection. Tests that loop over cases put a new server here to
    // start with an empty call record.
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    // Not replaced by the looping tests, so messages pile up across windows unless a test clears
    // them.
    std::shared_ptr<DesktopLog> desktop = std::make_shared<DesktopLog>();
};

TEST_F(SettingsWindowTest, WindowAndControlsStandWhereTheyBelong) {
    server->interval = 3600;  // one of the rows: the list holds the five alone
    auto window = Open();
    EXPECT_EQ(window->windowTitle(), "Lumadesk Settings");
    EXPECT_EQ(window->size(), QSize(750, 600));
    EXPECT_FALSE(window->windowIcon().isNull());

    struct Expected {
        SettingsWindow::ControlId id;
        const char* caption;
        QRect place;
    };
    // A QRect made from two points includes both corners: 630 to 719 is 90 pixels wide and 525 to
    // 549 is 25 high.
    const Expected buttons[] = {
        {SettingsWindow::kIdOk, "&OK", QRect(QPoint(630, 525), QPoint(719, 549))},
        {SettingsWindow::kIdAdd, "&Add Shared Folder", QRect(QPoint(145, 525), QPoint(274, 549))},
        {SettingsWindow::kIdRemove, "&Remove Shared Folder",
         QRect(QPoint(300, 525), QPoint(429, 549))},
        {SettingsWindow::kIdForceUpdate, "&Force Update",
         QRect(QPoint(528, 105), QPoint(657, 129))},
        {SettingsWindow::kIdAbout, "A&bout", QRect(QPoint(620, 35), QPoint(689, 59))},
    };
    for (const Expected& e : buttons) {
        QPushButton* button = window->Button(e.id);
        // Stops the test here, since the checks below dereference the button.
        ASSERT_NE(button, nullptr) << e.caption;
        EXPECT_EQ(button->property("controlId").toInt(), e.id);
        EXPECT_EQ(button->text(), e.caption);
        EXPECT_EQ(button->geometry(), e.place) << e.caption;
        const QFontMetrics metrics(button->font());
        // Ascent plus descent may differ by a pixel between font engines, hence the tolerance of
        // 1.
        EXPECT_NEAR(metrics.ascent() + metrics.descent(), 14, 1) << e.caption;
        EXPECT_EQ(button->font().weight(), QFont::Normal) << e.caption;
        EXPECT_EQ(button->font().family(), "Arial") << e.caption;
    }
    // Both corners count, so the list is 585 pixels wide and 340 high.
    EXPECT_EQ(window->FolderList()->geometry(), QRect(QPoint(100, 160), QPoint(684, 499)));
    // An unset property also reads as 0, so this holds whether the list carries the id 0 or none.
    EXPECT_EQ(window->FolderList()->property("controlId").toInt(), 0);
    EXPECT_EQ(window->IntervalList()->property("controlId").toInt(), 50000);
    // Only the corner and the width are fixed; the height of the combo box is not checked.
    EXPECT_EQ(window->IntervalList()->geometry().topLeft(), QPoint(250, 105));
    EXPECT_EQ(window->IntervalList()->width(), 100);
    const QStringList rows = {"1 hour", "4 hours", "8 hours", "12 hours", "24 hours"};
    ASSERT_EQ(window->IntervalList()->count(), rows.size());
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_EQ(window->IntervalList()->itemText(i), rows[i]);
}

TEST_F(SettingsWindowTest, ListsEveryFolderOfTheAnswerInOrder) {
    // Set as raw text ending in a separator, which must not produce a third, blank row.
    server->sharedFoldersAnswer = QStringLiteral("/srv/Music;/home/ann/Photos;");
    auto window = Open();
    EXPECT_EQ(ListedFolders(*window), QStringList({"/srv/Music", "/home/ann/Photos"}));
    EXPECT_TRUE(window->Button(SettingsWindow::kIdRemove)->isEnabled());
    EXPECT_TRUE(desktop->messages.empty());
}

TEST_F(SettingsWindowTest, EmptyPiecesOfTheAnswerAreSkipped) {
    // Split at the semicolons this gives "", "/a", "", "/b", and only the two pieces with text
    // become rows.
    server->sharedFoldersAnswer = QStringLiteral(";/a;;/b");
    auto window = Open();
    EXPECT_EQ(ListedFolders(*window), QStringList({"/a", "/b"}));
}

TEST_F(SettingsWindowTest, EmptyAnswerLeavesListEmptyAndRemoveDisabled) {
    server->sharedFoldersAnswer = QString();
    auto window = Open();
    EXPECT_EQ(window->FolderList()->topLevelItemCount(), 0);
    // With no folder listed there is nothing to remove, so the button has to start out disabled.
    EXPECT_FALSE(window->Button(SettingsWindow::kIdRemove)->isEnabled());
}

TEST_F(SettingsWindowTest, AccentedFolderIsShownInEightBitsAndSentBackInUtf8) {
    // The server holds two characters, C3 and A9, for the one accented letter. The window has to
    // turn them back into bytes and decode them together to list a single U+00E9.
    server->folders = {QStringLiteral("/music/caf") + kAcuteOnTheWire};
    auto window = Open();
    ASSERT_EQ(ListedFolders(*window), QStringList({QStringLiteral("/music/caf\u00E9")}));
    // The single byte E9 shows that the letter was joined, not merely drawn as two characters.
    EXPECT_EQ(window->FolderList()->topLevelItem(0)->text(0).toLatin1(), "/music/caf\xE9");

    Select(*window, 0);
    window->RemoveSelectedFolder();
    // The name must go back in its two-character form. The listed form would not match what the
    // server holds, and the folder would stay shared.
    EXPECT_EQ(server->calls.back(),
              QStringLiteral("RemoveSharedFolder(/music/caf") + kAcuteOnTheWire + ")");
    EXPECT_TRUE(server->folders.isEmpty());
}

TEST_F(SettingsWindowTest, CharacterBeyondLatin1IsLeftOutOfTheListedName) {
    // U+4E2D as the interface carries it: its three UTF-8 bytes E4 B8 AD.
    server->folders = {QStringLiteral("/music/a\u00E4\u00B8\u00ADb")};
    auto window = Open();
    // The three bytes decode to one character that Latin-1 lacks, so it drops out and "a" and "b"
    // close up.
    EXPECT_EQ(ListedFolders(*window), QStringList({"/music/ab"}));
}

TEST_F(SettingsWindowTest, ServerFailingThreeTimesIsUsedWithoutAnyMessage) {
    server->folders = {"/srv/Music"};
    // Counts down failures whatever the call, unlike `failing`, which names calls that keep
    // failing.
    server->failNext = 3;
    auto window = Open();
    EXPECT_EQ(ListedFolders(*window), QStringList({"/srv/Music"}));
    EXPECT_TRUE(desktop->messages.empty());
    // One wait of a second follows each failed attempt, and the fourth attempt succeeds: three
    // waits, four calls.
    EXPECT_EQ(desktop->waits, std::vector<std::chrono::milliseconds>(3, 1000ms));
    EXPECT_EQ(server->CountCalls("GetSharedFolders"), 4);
    EXPECT_FALSE(window->QuitRequested());
}

TEST_F(SettingsWindowTest, FiveFailuresShowMessage150AndEndTheProgram) {
    server->folders = {"/srv/Music"};
    server->failing = {"GetSharedFolders"};
    auto window = Open();
    EXPECT_EQ(server->CountCalls("GetSharedFolders"), 5);
    // Waits fall only between attempts, so five attempts give four; none follows the last failure.
    EXPECT_EQ(desktop->waits.size(), 4u);
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, "Unable to connect to Kivo Media Server");
    EXPECT_EQ(desktop->messages[0].icon, QMessageBox::Warning);
    // The constructor still returns a window. Giving up is only signalled through this flag, which
    // the caller has to read.
    EXPECT_TRUE(window->QuitRequested());
    EXPECT_EQ(window->FolderList()->topLevelItemCount(), 0);
}

TEST_F(SettingsWindowTest, MissingConnectionEndsLikeABrokenOne) {
    // Built directly because Open() always supplies a connection. A null one must lead to the same
    // message and quit request without being dereferenced.
    auto window = std::make_unique<SettingsWindow>(nullptr, SettingsWindow::Options{},
                                                   RecordingDesktop(desktop));
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, ResourceString(kIdsConnectFailed));
    EXPECT_TRUE(window->QuitRequested());
}

TEST_F(SettingsWindowTest, FirstOptionAddsTheSampleFolderBesideTheProgram) {
    struct Case {
        const char* commandLine;
        QByteArray programPath;
        QString expectedCall;  // empty: no sample folder is sent
    };
    // The option is matched anywhere in the command line and with regard to case, so
    // "--no-first-run" counts and "-First" does not. The folder is "Sample" in the program's own
    // directory. In the last case the path byte E9 is read as Latin-1 and sent as the UTF-8 pair
    // C3 A9.
    const Case cases[] = {
        {"/apps/settings/lumadesk-settings -first", "/apps/settings/lumadesk-settings",
         "AddSharedFolder(/apps/settings/Sample)"},
        {"lumadesk-settings --no-first-run", "/apps/settings/lumadesk-settings",
         "AddSharedFolder(/apps/settings/Sample)"},  // a substring is enough
        {"lumadesk-settings -First", "/apps/settings/lumadesk-settings", ""},
        {"lumadesk-settings", "/apps/settings/lumadesk-settings", ""},
        {"lumadesk-settings -first", "/apps/caf\xE9/lumadesk-settings",
         QStringLiteral("AddSharedFolder(/apps/caf") + kAcuteOnTheWire + "/Sample)"},
    };
    for (const Case& c : cases) {
        // A fresh server for each case, so that the front of the call record belongs to this
        // window.
        server = std::make_shared<FakeServer>();
        auto window = Open(c.commandLine, c.programPath);
        ASSERT_FALSE(server->calls.empty());
        if (c.expectedCall.isEmpty()) {
            EXPECT_EQ(server->calls.front(), "GetSharedFolders") << c.commandLine;
        } else {
            EXPECT_EQ(server->calls.front(), c.expectedCall) << c.commandLine;
            // The sample folder is sent before the list is fetched, so the first list shown can
            // already contain it.
            EXPECT_EQ(server->calls.at(1), "GetSharedFolders") << c.commandLine;
        }
    }
}

TEST_F(SettingsWindowTest, SampleFolderAlreadySharedShowsNothing) {
    server->folders = {"/apps/settings/Sample"};
    auto window = Open("lumadesk-settings -first", "/apps/settings/lumadesk-settings");
    // An add made by the user names a folder that is already shared; the one made at start-up
    // stays silent, since the user did not ask for it.
    EXPECT_TRUE(desktop->messages.empty());
    EXPECT_EQ(ListedFolders(*window), QStringList({"/apps/settings/Sample"}));
}

TEST_F(SettingsWindowTest, SampleFolderFailingFiveTimesShowsMessage150Once) {
    // Only the add fails here, yet start-up gives up just as it does when the list cannot be
    // fetched: five attempts, one message, then the quit request.
    server->failing = {"AddSharedFolder"};
    auto window = Open("lumadesk-settings -first", "/apps/settings/lumadesk-settings");
    EXPECT_EQ(server->CountCalls("AddSharedFolder"), 5);
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, ResourceString(kIdsConnectFailed));
    EXPECT_TRUE(window->QuitRequested());
}

TEST_F(SettingsWindowTest, DroppedFoldersAreAddedAndAnAlreadySharedOneIsNamed) {
    kivo::test::TempDir dir;
    const QString fresh = QString::fromStdString(dir.str() + "/fresh");
    const QString shared = QString::fromStdString(dir.str() + "/shared");
    // The directories must really exist, because a drop checks whether each item is a folder.
    QDir().mkpath(fresh);
    QDir().mkpath(shared);
    server->folders = {shared};
    auto window = Open();
    // The new folder comes first and the shared one second, so one call covers both a successful
    // add and a refusal.
    window->AddDroppedItems({fresh, shared});

    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, "The folder " + shared + " is already shared");
    EXPECT_EQ(desktop->messages[0].icon, QMessageBox::Warning);
    // The shared folder was there when the window opened, so the new one follows it despite the
    // order of the drop.
    EXPECT_EQ(ListedFolders(*window), QStringList({shared, fresh}));
}

TEST_F(SettingsWindowTest, FoldersTheServerCannotNameAreRefusedWithAReasonNotSent) {
    kivo::test::TempDir dir;
    struct Case {
        const char* what;
        QString name;
        const char* reason;
    };
    // Each name breaks one rule of the interface. "a;b" would read back as two folders, because
    // the server's answer separates folders with semicolons, and 2100 letters exceed 2047 bytes
    // even without the directory in front.
    const Case cases[] = {
        {"Cyrillic", QStringLiteral("\u0424\u043E\u0442\u043E"), "beyond Latin-1"},
        {"CJK with a blank", QStringLiteral("\u4E2D\u6587 \u540D"), "beyond Latin-1"},
        {"list separator", QStringLiteral("a;b"), "separates the folders"},
        {"too long", QString(2100, QLatin1Char('x')), "longer than 2047 bytes"},
    };
    for (const Case& c : cases) {
        const QString folder = QString::fromStdString(dir.str()) + QLatin1Char('/') + c.name;
        // "too long" cannot be made on disk; the check comes before any look.
        QDir().mkpath(folder);
        // The desktop outlives each pass, so the last case's message has to go before this one's
        // is counted.
        desktop->messages.clear();
        auto window = Open();
        desktop->folderToChoose = folder;
        window->BrowseAndAdd();
        ASSERT_EQ(desktop->messages.size(), 1u) << c.what;
        EXPECT_TRUE(
            desktop->messages[0].text.startsWith("The folder " + folder + " cannot be shared: "))
            << c.what;
        EXPECT_TRUE(desktop->messages[0].text.contains(QLatin1String(c.reason))) << c.what;
        // The server is not replaced inside this loop, so zero also confirms that none of the
        // earlier cases sent anything.
        EXPECT_EQ(server->CountCalls("AddSharedFolder"), 0) << c.what;
    }

    // In a drop, the refused folder is named and the others are added.
    const QString good = QString::fromStdString(dir.str() + "/good");
    const QString bad =
        QString::fromStdString(dir.str()) + QStringLiteral("/\u0424\u043E\u0442\u043E");
    QDir().mkpath(good);
    desktop->messages.clear();
    auto window = Open();
    // The refused folder stands first, which shows that a refusal does not end the handling of the
    // drop.
    window->AddDroppedItems({bad, good});
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_TRUE(desktop->messages[0].text.startsWith("The folder " + bad + " cannot be shared"));
    EXPECT_EQ(server->CountCalls("AddSharedFolder"), 1);
    EXPECT_EQ(ListedFolders(*window), QStringList({good}));
    // A conversion to Latin-1 may put a question mark where a character has no equivalent, so
    // finding one would mean that a damaged name reached the server.
    for (const QString& folder : server->folders)
        EXPECT_FALSE(folder.contains(QLatin1Char('?'))) << folder.toStdString();
}

TEST_F(SettingsWindowTest, LongPathsCrossWholeAndAFolderTheServerRefusesIsNotCalledShared) {
    // 300 bytes of UTF-8: far beyond the old 259-byte cut, within the server's 2047.
    const QString longPath = QStringLiteral("/media/") + QString(145, QChar(0xE9));
    desktop->folderToChoose = longPath;
    auto window = Open();
    // The path is not created on disk; a folder chosen in the browser is sent all the same.
    window->BrowseAndAdd();
    EXPECT_TRUE(desktop->messages.empty());
    ASSERT_EQ(server->folders.size(), 1);
    // "/media/" takes 7 characters and each of the 145 accented letters takes two on the wire, 297
    // in all.
    EXPECT_EQ(server->folders[0].size(), 7 + 2 * 145);
    EXPECT_EQ(ListedFolders(*window), QStringList({longPath}));

    // 0 for a folder the list does not hold: the server refused it.
    server->refused = {QStringLiteral("/srv/private")};
    desktop->folderToChoose = QStringLiteral("/srv/private");
    window->BrowseAndAdd();
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, FormatResourceString(kIdsNotShared, "/srv/private"));
    // 0 for a folder inside a listed one: it is shared already.
    server->refused = {QString::fromLatin1((longPath + QStringLiteral("/inner")).toUtf8())};
    desktop->folderToChoose = longPath + QStringLiteral("/inner");
    window->BrowseAndAdd();
    // The messages were not cleared, so the one for the inner folder is the second.
    ASSERT_EQ(desktop->messages.size(), 2u);
    EXPECT_EQ(desktop->messages[1].text,
              "The folder " + longPath + QStringLiteral("/inner is already shared"));
}

TEST_F(SettingsWindowTest, DroppingAFileWithAFolderAddsNothing) {
    kivo::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str() + "/folder");
    QDir().mkpath(folder);
    const QString file = QString::fromStdString(dir.WriteFile("song.mp3", "x").string());
    auto window = Open();
    // The folder stands before the file, and still nothing is sent: all items have to be checked
    // before the first add.
    window->AddDroppedItems({folder, file});
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, "You can only share a directory");
    EXPECT_EQ(server->CountCalls("AddSharedFolder"), 0);
}

TEST_F(SettingsWindowTest, DropEventsCarryFileUrlsToTheWindow) {
    kivo::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str() + "/Films");
    QDir().mkpath(folder);
    auto window = Open();
    // Sends the two events a real drop consists of. Qt delivers a drop only after the enter event
    // was accepted; sendEvent() skips that rule, so the acceptance is checked here. Both calls are
    // synchronous, so the mime data on the stack lives long enough.
    auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(QPointF(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &event);
    };
    drop({QUrl::fromLocalFile(folder)});
    EXPECT_EQ(ListedFolders(*window), QStringList({folder}));
    EXPECT_TRUE(desktop->messages.empty());

    // A link that is no local folder is refused like a file.
    drop({QUrl("https://example.invalid/music")});
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text, "You can only share a directory");
}

TEST_F(SettingsWindowTest, DeleteAndBackspaceRemoveTheSelectedFolder) {
    for (Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace}) {
        server = std::make_shared<FakeServer>();
        server->folders = {"/a", "/b"};
        auto window = Open();
        // Row 1 is "/b". Removing the second row shows that the selection decides, not the first
        // entry.
        Select(*window, 1);
        QTest::keyClick(window->FolderList(), key);
        EXPECT_EQ(server->calls.back(), "RemoveSharedFolder(/b)") << key;
        EXPECT_EQ(ListedFolders(*window), QStringList({"/a"})) << key;
        // One folder is left, so the button must stay enabled.
        EXPECT_TRUE(window->Button(SettingsWindow::kIdRemove)->isEnabled());
    }
}

TEST_F(SettingsWindowTest, RemovingTheLastFolderDisablesRemove) {
    server->folders = {"/only"};
    auto window = Open();
    Select(*window, 0);
    // Clicks the button itself, so its connection to the removal is tested along with the call.
    QTest::mouseClick(window->Button(SettingsWindow::kIdRemove), Qt::LeftButton);
    EXPECT_EQ(server->calls.back(), "RemoveSharedFolder(/only)");
    EXPECT_EQ(window->FolderList()->topLevelItemCount(), 0);
    EXPECT_FALSE(window->Button(SettingsWindow::kIdRemove)->isEnabled());
}

TEST_F(SettingsWindowTest, RemoveWithNothingSelectedSendsNothing) {
    server->folders = {"/a"};
    auto window = Open();
    // Drops any selection left from opening, so that the removal finds no row to act on.
    window->FolderList()->clearSelection();
    window->RemoveSelectedFolder();
    EXPECT_EQ(server->CountCalls("RemoveSharedFolder"), 0);
    EXPECT_EQ(window->FolderList()->topLevelItemCount(), 1);
}

TEST_F(SettingsWindowTest, EachIntervalRowSendsItsOwnSecondsOnce) {
    // In row order: the five fixed intervals, then the extra row made for the server's own value.
    const int seconds[] = {3600, 14400, 28800, 43200, 86400, 7200};
    auto window = Open();  // the server's default 7200 is shown as a sixth row
    ASSERT_EQ(window->IntervalList()->count(), 6);
    // Filling the box and selecting the current interval must not be taken for a choice by the
    // user and sent back.
    EXPECT_EQ(server->CountCalls("SetScanInterval"), 0);
    // The box opens on row 5, so starting at 0 and ending at 5 makes every step a real change;
    // setting the current row again would signal nothing.
    for (int row : {0, 1, 2, 3, 4, 5}) {
        const int before = server->CountCalls("SetScanInterval");
        window->IntervalList()->setCurrentIndex(row);
        // Comparing with the count taken before the change catches an interval that is sent twice
        // as well as one that is not sent.
        EXPECT_EQ(server->CountCalls("SetScanInterval"), before + 1) << row;
        EXPECT_EQ(server->calls.back(), QStringLiteral("SetScanInterval(%1)").arg(seconds[row]));
    }
    // Back on the interval the server had: it has it again.
    EXPECT_EQ(server->interval, 7200);
}

TEST_F(SettingsWindowTest, CurrentIntervalIsShownWhetherOrNotItIsARow) {
    struct Case {
        int seconds;
        int row;
        const char* text;  // the text shown, empty where none is selected
    };
    // A positive value without a row of its own gets an extra one in the largest unit that divides
    // it: 7200 is "2 hours", 5400 is no whole number of hours and becomes "90 minutes", and 3601
    // stays in seconds. Zero and negative values add no row and leave nothing selected.
    const Case cases[] = {
        {3600, 0, "1 hour"},
        {14400, 1, "4 hours"},
        {28800, 2, "8 hours"},
        {43200, 3, "12 hours"},
        {86400, 4, "24 hours"},
        {7200, 5, "2 hours"},
        {172800, 5, "48 hours"},
        {60, 5, "1 minute"},
        {600, 5, "10 minutes"},
        {5400, 5, "90 minutes"},
        {3601, 5, "3601 seconds"},
        {0, -1, ""},
        {-5, -1, ""},
    };
    for (const Case& c : cases) {
        server = std::make_shared<FakeServer>();
        server->interval = c.seconds;
        auto window = Open();
        EXPECT_EQ(window->IntervalList()->currentIndex(), c.row) << c.seconds;
        EXPECT_EQ(window->IntervalList()->currentText(), QString::fromUtf8(c.text)) << c.seconds;
        // The sixth row exists only when the value matched none of the fixed five.
        EXPECT_EQ(window->IntervalList()->count(), c.row == 5 ? 6 : 5) << c.seconds;
        EXPECT_EQ(server->CountCalls("SetScanInterval"), 0) << c.seconds;
    }
}

TEST_F(SettingsWindowTest, NoIntervalIsShownWhenTheServerDoesNotAnswer) {
    server->failing = {"GetScanInterval"};
    auto window = Open();
    // Without an answer no row is selected, not even the first, which would show an interval the
    // server never reported.
    EXPECT_EQ(window->IntervalList()->currentIndex(), -1);
    EXPECT_EQ(window->IntervalList()->count(), 5);
}

TEST_F(SettingsWindowTest, ForceUpdateButtonCallsForceUpdate) {
    auto window = Open();
    QTest::mouseClick(window->Button(SettingsWindow::kIdForceUpdate), Qt::LeftButton);
    EXPECT_EQ(server->calls.back(), "ForceUpdate");
}

TEST_F(SettingsWindowTest, FailedCommandsShowTheErrorAndTheWindowStaysUsable) {
    server->folders = {"/a"};
    auto window = Open();
    // Set only after opening, because the same failures at start-up could end the program instead
    // of being reported one by one.
    server->failing = {"AddSharedFolder", "RemoveSharedFolder", "ForceUpdate", "SetScanInterval"};
    desktop->folderToChoose = QStringLiteral("/new");

    window->BrowseAndAdd();
    Select(*window, 0);
    window->RemoveSelectedFolder();
    window->ForceUpdate();
    // The box stands on the extra row for 7200 seconds, so moving to row 2 is a change and
    // triggers a send.
    window->IntervalList()->setCurrentIndex(2);

    ASSERT_EQ(desktop->messages.size(), 4u);
    EXPECT_TRUE(desktop->messages[0].text.contains("AddSharedFolder failed"));
    EXPECT_TRUE(desktop->messages[1].text.contains("RemoveSharedFolder failed"));
    EXPECT_TRUE(desktop->messages[2].text.contains("ForceUpdate failed"));
    EXPECT_TRUE(desktop->messages[3].text.contains("SetScanInterval failed"));
    // Only failures during start-up ask the program to quit; a failed command leaves the window
    // open.
    EXPECT_FALSE(window->QuitRequested());
    // The folder the server still shares stays listed.
    EXPECT_EQ(ListedFolders(*window), QStringList({"/a"}));

    server->failing.clear();
    // The count stays at four, so a command that works again shows nothing and no earlier error is
    // repeated.
    window->ForceUpdate();
    EXPECT_EQ(desktop->messages.size(), 4u);
}

TEST_F(SettingsWindowTest, BrowseAndAddSendsTheChosenFolderInUtf8) {
    auto window = Open();
    desktop->folderToChoose = QStringLiteral("/media/caf\u00E9");
    QTest::mouseClick(window->Button(SettingsWindow::kIdAdd), Qt::LeftButton);
    EXPECT_EQ(desktop->browserOpened, 1);
    EXPECT_EQ(server->CountCalls("AddSharedFolder"), 1);
    // The server receives the wire form, while the list below shows the decoded letter.
    EXPECT_TRUE(server->folders.contains(QStringLiteral("/media/caf") + kAcuteOnTheWire));
    EXPECT_EQ(ListedFolders(*window), QStringList({QStringLiteral("/media/caf\u00E9")}));
    EXPECT_TRUE(desktop->messages.empty());

    // The same folder again: message 155 with its path.
    window->BrowseAndAdd();
    ASSERT_EQ(desktop->messages.size(), 1u);
    EXPECT_EQ(desktop->messages[0].text,
              QStringLiteral("The folder /media/caf\u00E9 is already shared"));

    // Cancelled browser: nothing is sent.
    desktop->folderToChoose.reset();
    window->BrowseAndAdd();
    // The two calls are the first add and its repeat. The repeat did reach the server, so the
    // "already shared" message follows from its answer, and the cancelled browser added no third
    // call.
    EXPECT_EQ(server->CountCalls("AddSharedFolder"), 2);
}

TEST_F(SettingsWindowTest, LogoRectangleOpensTheAboutBox) {
    auto window = Open();
    window->show();
    // The point (40, 40) lies on the logo. The expected name includes the namespaces because Qt's
    // meta-object reports the qualified class name.
    EXPECT_EQ(ModalOpenedBy([&] {
                  QTest::mouseClick(window.get(), Qt::LeftButton, {}, {40, 40});
              }),
              "kivo::settings::AboutBox");
    // The same height but further right, outside the logo, so no modal window may open.
    EXPECT_EQ(ModalOpenedBy([&] {
                  QTest::mouseClick(window.get(), Qt::LeftButton, {}, {200, 40});
              }),
              "");
    EXPECT_EQ(ModalOpenedBy([&] {
                  QTest::mouseClick(window->Button(SettingsWindow::kIdAbout), Qt::LeftButton);
              }),
              "kivo::settings::AboutBox");
}

TEST_F(SettingsWindowTest, OkEnterEscapeAndCloseBoxCloseTheWindow) {
    // Each entry closes the window by a different route, and all of them must end the dialog in
    // the same way.
    const std::vector<std::pair<const char*, std::function<void(SettingsWindow&)>>> ways = {
        {"OK",
         [](SettingsWindow& w) {
             QTest::mouseClick(w.Button(SettingsWindow::kIdOk), Qt::LeftButton);
         }},
        {"Enter in the list",
         [](SettingsWindow& w) { QTest::keyClick(w.FolderList(), Qt::Key_Return); }},
        {"Escape", [](SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"close box", [](SettingsWindow& w) { w.close(); }},
    };
    for (const auto& [name, close] : ways) {
        auto window = Open();
        bool finished = false;
        // QDialog does not emit this signal when it is merely hidden, so the flag proves that the
        // dialog really ended.
        QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
        // The window has to be visible first, or the check that it is hidden afterwards would
        // prove nothing.
        window->show();
        window->FolderList()->setFocus();
        close(*window);
        EXPECT_TRUE(finished) << name;
        EXPECT_FALSE(window->isVisible()) << name;
    }
}

TEST_F(SettingsWindowTest, EnterOnAnotherFocusedButtonRunsThatButton) {
    auto window = Open();
    window->show();
    window->activateWindow();
    QPushButton* force = window->Button(SettingsWindow::kIdForceUpdate);
    force->setFocus();
    // Return in the folder list closes the window; on a focused button it must press that button
    // instead. The window still being visible shows that OK was not run as well.
    QTest::keyClick(force, Qt::Key_Return);
    EXPECT_EQ(server->CountCalls("ForceUpdate"), 1);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(SettingsWindowTest, Missing3DLibraryIsReportedOnceAfterInitialisation) {
    desktop->has3DLibrary = false;
    auto window = Open();
    ASSERT_EQ(desktop->messages.size(), 1u);
    // Only the beginning and end of the text are compared, which leaves open what stands between
    // "Please go to" and "to download".
    EXPECT_TRUE(desktop->messages[0].text.startsWith(
        "Lumadesk did not find DirectX 9 installed on your computer. \n"
        "DirectX 9 is required to use Lumadesk.Please go to "));
    EXPECT_TRUE(desktop->messages[0].text.endsWith(" to download DirectX 9."));
    EXPECT_EQ(desktop->messages[0].icon, QMessageBox::Warning);
    EXPECT_FALSE(window->QuitRequested());
    // The interval was still read, so the missing library leads to a warning and does not cut
    // start-up short.
    EXPECT_EQ(server->CountCalls("GetScanInterval"), 1);
}

// Whether "Settings" is painted in its green right of x = 425 near y = 40.
bool HasSettingsHeading(const QImage& face) {
    // Looks for one pixel of the exact colour. Smoothed letter edges are blended with the
    // background, but the solid inside of a stroke keeps the pure value.
    for (int y = 40; y < 70; ++y) {
        for (int x = 425; x < 520; ++x) {
            const QColor c = face.pixelColor(x, y);
            if (c.red() == 189 && c.green() == 227 && c.blue() == 78)
                return true;
        }
    }
    return false;
}

TEST_F(SettingsWindowTest, PaintsBackgroundAndHeadings) {
    auto window = Open();
    // grab() renders the widget into a pixmap, so the window need not be shown.
    const QImage face = window->grab().toImage();
    // The image is measured in device pixels, so this size holds at a scale factor of 1.
    ASSERT_EQ(face.size(), QSize(750, 600));
    EXPECT_TRUE(HasSettingsHeading(face));
}

TEST_F(SettingsWindowTest, MinimisedWindowPaintsOnlyItsIcon) {
    auto window = Open();
    window->showMinimized();
    // Some platforms ignore the request to minimise; the checks below would then look at the
    // normal face.
    if (!window->isMinimized())
        GTEST_SKIP() << "this platform does not minimise windows";
    const QImage minimised = window->grab().toImage();
    EXPECT_FALSE(HasSettingsHeading(minimised));
    const QPoint centre = minimised.rect().center();
    const QRect iconArea(centre - QPoint(16, 16), QSize(32, 32));
    EXPECT_NE(minimised.copy(iconArea), QImage(32, 32, minimised.format()));
    // The pixel near the corner stands for the background; a different one in the centre shows
    // that something was drawn there.
    EXPECT_NE(minimised.pixel(centre), minimised.pixel(5, 5));

    window->showNormal();
    // Restoring must bring the full face back, so the reduced painting may not leave lasting state
    // behind.
    EXPECT_TRUE(HasSettingsHeading(window->grab().toImage()));
}

}  // namespace
}  // namespace kivo::settings::test
