#pragma once

#include "settings/config_connection.h"
#include "settings/desktop.h"

#include <QByteArray>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QRect>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The settings window: the shared folders as the server lists them, and the
// commands that change them, force a rescan, set the rescan interval and show
// the about box. Every command is a call of the server's configuration object;
// the window keeps no settings of its own.
//
// Paths: the list shows and the desktop hands over folders in the 8-bit form
// (ISO-8859-1); they cross the connection in the catalog form (UTF-8), one
// character per byte.
//
// Thread safety: the user-interface thread only.
namespace kivo::settings {

class SettingsWindow : public QDialog {
    Q_OBJECT
  public:
    struct Options {
        // The whole command line, program path included; "-first" anywhere in
        // it adds the sample folder.
        QString commandLine;
        // The running program's path in the 8-bit form.
        QByteArray programPath;
        // Pause between two attempts of a retried call.
        std::chrono::milliseconds retryPause{1000};
    };

    // Identifiers of the controls (the "controlId" property of each widget).
    enum ControlId : int {
        kIdFolderList = 0,
        kIdRemove = 1001,
        kIdAdd = 1002,
        kIdForceUpdate = 1003,
        kIdOk = 1004,
        kIdAbout = 1006,
        kIdInterval = 50000,
    };

    static constexpr int kRetryAttempts = 5;
    static constexpr QRect kLogoRect{10, 5, 80 - 10, 73 - 5};
    // Seconds of each interval row, in row order.
    static constexpr std::array<int, 5> kIntervalSeconds{3600, 14400, 28800, 43200, 86400};

    // Runs the whole initialisation: connects (a null `connection` stands for
    // a configuration object that could not be created), adds the sample
    // folder when asked, builds the controls, loads the folder list and the
    // interval, and makes the 3D library test.
    SettingsWindow(std::unique_ptr<ConfigConnection> connection, Options options, Desktop desktop,
                   QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // True once a retried call has given up: the program is to end.
    bool QuitRequested() const { return quitRequested_; }

    // Fills the folder list from the server (always under the root).
    void LoadFolderList(QTreeWidgetItem* parent);
    // Sends one 8-bit folder path to the server and reloads the list; gives
    // back the server's identifier (0: the folder was already shared, or the
    // server refused it).
    // Throws ConfigError when the server refuses the call.
    int AddFolder(const QByteArray& path);
    // Removes the selected folder on the server and from the list.
    void RemoveSelectedFolder();
    // Browse and add: the folder browser, then AddFolder.
    void BrowseAndAdd();
    // Folders dropped on the window, as system paths.
    void AddDroppedItems(const QStringList& systemPaths);
    void ForceUpdate();
    void ShowAbout();

    QTreeWidget* FolderList() const { return folderList_; }
    QComboBox* IntervalList() const { return intervalList_; }
    QPushButton* Button(ControlId id) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The call through the connection; throws ConfigError when there is none.
    ConfigConnection& Connection();
    // Runs `call` up to kRetryAttempts times, pausing between attempts. When
    // the last attempt fails: message 150 and the quit request; returns false.
    bool WithRetry(const std::function<void()>& call);
    void RequestQuit();
    void ShowMessage(const QString& text, QMessageBox::Icon icon);
    // A failed command: the server's error in a message box.
    void ReportFailure(const std::exception& error);
    void AddSampleFolder();
    // The 8-bit form of a folder the server can share. A folder it cannot
    // (a name beyond Latin-1, a ";", a path over 2047 bytes) is refused here
    // with a message that says why, instead of being sent with "?" in it.
    std::optional<QByteArray> SharableFolder(const QString& systemPath);
    // After AddSharedFolder answered 0 and the list was reloaded: message 155
    // when the folder is shared (itself or within a listed folder), else the
    // server refused it.
    void ReportNotAdded(const QByteArray& eightBit);
    // Shares a folder the user chose or dropped, saying why when it is not
    // shared; false when the command failed (the failure has been shown).
    bool AddUsersFolder(const QString& systemPath);
    void CreateControls();
    void FillIntervalList();
    void OnIntervalSelected(int row);
    // The text of an interval that is none of the five rows ("2 hours").
    static QString IntervalText(int seconds);
    void UpdateRemoveButton();

    std::unique_ptr<ConfigConnection> connection_;
    Options options_;
    Desktop desktop_;
    bool quitRequested_ = false;

    QFont controlFont_;
    QImage background_;
    QIcon windowIcon_;
    QIcon folderIcon_;
    std::array<QPushButton*, 5> buttons_{};  // children of the window
    QTreeWidget* folderList_ = nullptr;      // child of the window
    QComboBox* intervalList_ = nullptr;      // child of the window
};

}  // namespace kivo::settings
