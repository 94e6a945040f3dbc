/*
 * Supplies the real desktop facilities behind the Desktop struct, along with two conversions of a
 * path to 8-bit text. System fills each function slot with a callable that captures nothing, so
 * the returned struct can be copied freely and keeps no link to this code's locals.
 */
#include "settings/desktop.h"

#include "settings/resource_strings.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <QThread>

#include <dlfcn.h>

namespace kivo::settings {

// RTLD_NOW resolves the library's symbols at once, so one with missing symbols counts as absent.
bool Has3DLibrary() {
    // Deliberately never closed: the library stays loaded once it has been.
    return ::dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL) != nullptr;
}

QByteArray ToEightBitForm(const QString& systemPath) {
    return systemPath.toLatin1();  // unrepresentable characters become '?'
}

std::optional<QByteArray> ExactEightBitForm(const QString& systemPath) {
    for (QChar c : systemPath) {
        // Works on UTF-16 units: U+00E9 passes and becomes one byte, U+20AC gives nothing, and
        // surrogates lie above 0xFF too. An empty path gives an empty array, not nothing.
        if (c.unicode() > 0xFF)
            return std::nullopt;
    }
    return systemPath.toLatin1();
}

Desktop Desktop::System() {
    Desktop d;
    d.showMessage = [](QWidget* owner, const QString& text, QMessageBox::Icon icon) {
        QMessageBox box(icon, ResourceString(kIdsInformation), text, QMessageBox::Ok, owner);
        box.exec();
    };
    d.chooseFolder = [](QWidget* owner) -> std::optional<QString> {
        const QString start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        const QString chosen =
            QFileDialog::getExistingDirectory(owner, ResourceString(kIdsFolderToShare), start,
                                              QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
        // Qt returns an empty string when the user cancels.
        if (chosen.isEmpty())
            return std::nullopt;
        return chosen;
    };
    d.wait = [](std::chrono::milliseconds pause) {
        QThread::msleep(static_cast<unsigned long>(pause.count()));
    };
    d.has3DLibrary = &Has3DLibrary;
    return d;
}

}  // namespace kivo::settings
