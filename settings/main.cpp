// lumadesk-settings: the settings dialog of Kivo Media Server.
#include "platform/instance_lock.h"
#include "platform/program_path.h"
#include "settings/desktop.h"
#include "settings/settings_app.h"

#include <QApplication>

int main(int argc, char** argv) {
    // A second instance ends at once, before it touches the display.
    kivo::platform::InstanceLock lock(kivo::settings::kSettingsInstanceLockName);
    if (!lock.acquired())
        return 0;

    QApplication app(argc, argv);
    // A program folder the 8-bit form cannot name gives no sample folder
    // rather than a path with "?" in it, which would name another folder.
    const QByteArray programPath =
        kivo::settings::ExactEightBitForm(
            QString::fromUtf8(kivo::platform::ProgramPath("lumadesk-settings")))
            .value_or(QByteArray());
    return kivo::settings::RunSettings(QCoreApplication::arguments(), programPath,
                                       kivo::settings::AppEnvironment::System());
}
