#pragma once

#include "qt_printers.h"
#include "settings/config_connection.h"
#include "settings/desktop.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A scripted stand-in for the server's configuration object, and a desktop
// that records what the windows would show instead of blocking on it.
namespace kivo::settings::test {

struct FakeServer {
    // The shared folders, in the interface's one-byte-per-character form.
    QStringList folders;
    int interval = 7200;
    // The next `failNext` calls raise an error, whatever they are.
    int failNext = 0;
    // Calls of these methods always raise an error.
    std::set<std::string> failing;
    // Folders AddSharedFolder answers 0 for without adding them, as the
    // server does for a folder it refuses.
    QStringList refused;
    // Overrides the GetSharedFolders answer when set.
    std::optional<QString> sharedFoldersAnswer;
    // Every call, in order: "Name" or "Name(argument)".
    std::vector<QString> calls;

    int CountCalls(const QString& name) const {
        int n = 0;
        for (const QString& call : calls)
            n += call == name || call.startsWith(name + QLatin1Char('(')) ? 1 : 0;
        return n;
    }
};

class FakeConfigConnection : public ConfigConnection {
  public:
    explicit FakeConfigConnection(std::shared_ptr<FakeServer> server)
        : server_(std::move(server)) {}

    QString GetVersionInfo() override {
        Enter("GetVersionInfo");
        return QStringLiteral("Kivo Media Server v1.1");
    }
    QString GetSharedFolders() override {
        Enter("GetSharedFolders");
        if (server_->sharedFoldersAnswer)
            return *server_->sharedFoldersAnswer;
        QString text;
        for (const QString& f : server_->folders)
            text += f + QLatin1Char(';');
        return text;
    }
    int AddSharedFolder(const QString& folder) override {
        Enter("AddSharedFolder", folder);
        if (server_->folders.contains(folder) || server_->refused.contains(folder))
            return 0;
        server_->folders.push_back(folder);
        return 1;
    }
    void RemoveSharedFolder(const QString& folder) override {
        Enter("RemoveSharedFolder", folder);
        server_->folders.removeAll(folder);
    }
    void ForceUpdate() override { Enter("ForceUpdate"); }
    void SetScanInterval(int seconds) override {
        Enter("SetScanInterval", QString::number(seconds));
        server_->interval = seconds;
    }
    int GetScanInterval() override {
        Enter("GetScanInterval");
        return server_->interval;
    }
    QString GetPath(int id) override {
        Enter("GetPath", QString::number(id));
        return {};
    }
    QString GetTitle(int id) override {
        Enter("GetTitle", QString::number(id));
        return {};
    }
    QString GetCreator(int id) override {
        Enter("GetCreator", QString::number(id));
        return {};
    }
    int GetDuration(int id) override {
        Enter("GetDuration", QString::number(id));
        return 0;
    }

  private:
    void Enter(const char* name, const QString& argument = QString()) {
        server_->calls.push_back(argument.isNull() ? QString::fromLatin1(name)
                                                   : QString::fromLatin1(name) + QLatin1Char('(') +
                                                         argument + QLatin1Char(')'));
        if (server_->failNext > 0) {
            --server_->failNext;
            throw ConfigError(std::string(name) + " failed: server busy");
        }
        if (server_->failing.count(name) != 0)
            throw ConfigError(std::string(name) + " failed: access denied");
    }

    std::shared_ptr<FakeServer> server_;
};

struct ShownMessage {
    QString text;
    QMessageBox::Icon icon;
};

// What the desktop was asked to do.
struct DesktopLog {
    std::vector<ShownMessage> messages;
    std::vector<std::chrono::milliseconds> waits;
    std::optional<QString> folderToChoose;  // a system path
    int browserOpened = 0;
    bool has3DLibrary = true;
};

inline Desktop RecordingDesktop(std::shared_ptr<DesktopLog> log) {
    Desktop d;
    d.showMessage = [log](QWidget*, const QString& text, QMessageBox::Icon icon) {
        log->messages.push_back({text, icon});
    };
    d.chooseFolder = [log](QWidget*) {
        ++log->browserOpened;
        return log->folderToChoose;
    };
    d.wait = [log](std::chrono::milliseconds pause) { log->waits.push_back(pause); };
    d.has3DLibrary = [log] { return log->has3DLibrary; };
    return d;
}

}  // namespace kivo::settings::test
