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
    const QByteArray programPath = kivo::settings::ToEightBitForm(
        QString::fromUtf8(kivo::platform::ProgramPath("lumadesk-settings")));
    return kivo::settings::RunSettings(QCoreApplication::arguments(), programPath,
                                       kivo::settings::AppEnvironment::System());
}
