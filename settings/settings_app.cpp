/*
 * Starts the settings program: checks the user's rights, connects, then builds the window and runs
 * it. AppEnvironment holds the outside calls as replaceable functions, and RunSettings skips those
 * of its steps that are empty.
 */
#include "settings/settings_app.h"

#include "platform/rights.h"
#include "settings/resource_strings.h"
#include "settings/server_connection.h"
#include "settings/settings_window.h"

namespace kivo::settings {

AppEnvironment AppEnvironment::System() {
    AppEnvironment env;
    env.isPrivilegedUser = &platform::IsPrivilegedUser;
    env.connect = []() -> std::unique_ptr<ConfigConnection> {
        return std::make_unique<ServerConnection>();
    };
    env.desktop = Desktop::System();
    env.runWindow = [](SettingsWindow& window) { window.exec(); };
    return env;
}

int RunSettings(const QStringList& arguments, const QByteArray& programPath, AppEnvironment env) {
    // Comes before connecting, because that can start the server. An empty check counts as
    // permission.
    if (env.isPrivilegedUser && !env.isPrivilegedUser()) {
        if (env.desktop.showMessage)
            env.desktop.showMessage(nullptr, ResourceString(kIdsRightsRequired),
                                    QMessageBox::NoIcon);
        return 0;
    }

    std::unique_ptr<ConfigConnection> connection;
    try {
        if (env.connect)
            connection = env.connect();
    } catch (const std::exception&) {
        // Not reported here: the window's first call reports it.
    }

    SettingsWindow::Options options;
    options.commandLine = arguments.join(QLatin1Char(' '));
    options.programPath = programPath;
    // env.desktop is moved from here and must not be used afterwards; env.runWindow is a separate
    // member and stays usable. `connection` may be null.
    SettingsWindow window(std::move(connection), std::move(options), std::move(env.desktop));
    // The window can already want to quit once it is constructed, and is then not run.
    if (!window.QuitRequested() && env.runWindow)
        env.runWindow(window);
    return 0;
}

}  // namespace kivo::settings
