#pragma once

#include "settings/config_connection.h"
#include "settings/desktop.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <memory>

// Start-up of Lumadesk Settings after its single-instance lock: the rights
// check, the connection to the server, and the settings window run modally
// until it closes.
//
// Thread safety: the user-interface thread only, with a QApplication.
namespace kivo::settings {

class SettingsWindow;

// The named lock that keeps a second instance from starting.
inline constexpr const char* kSettingsInstanceLockName =
    "Global\\Lumadesk Settings-313662F0-D5F2-48eb-8906-9E641571EF68";

struct AppEnvironment {
    std::function<bool()> isPrivilegedUser;
    // Creates the configuration object; a null result or an exception leaves
    // the window with no connection, without any message.
    std::function<std::unique_ptr<ConfigConnection>()> connect;
    Desktop desktop;
    // Runs the window modally; returns when it has closed.
    std::function<void(SettingsWindow&)> runWindow;

    // The real ones: the platform rights check, D-Bus, the desktop, exec().
    static AppEnvironment System();
};

// `arguments`: the command line, program path first. `programPath`: the
// program's path in the 8-bit form. Returns the exit status.
int RunSettings(const QStringList& arguments, const QByteArray& programPath, AppEnvironment env);

}  // namespace kivo::settings
