#pragma once

#include <QByteArray>
#include <QMessageBox>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QWidget;

// The desktop facilities the settings windows lean on, gathered in one place
// so that tests can stand in for the modal ones (message boxes, the folder
// browser) and for the one-second pause between connection attempts.
//
// Thread safety: the user-interface thread only.
namespace kivo::settings {

// Whether the system's 3D library ("libGL.so.1") can be loaded. A library
// that loaded stays loaded.
bool Has3DLibrary();

struct Desktop {
    // A message box with caption 152 ("Information"), an OK button and `icon`.
    std::function<void(QWidget* owner, const QString& text, QMessageBox::Icon icon)> showMessage;
    // The folder browser; the chosen folder's system path, or nothing.
    std::function<std::optional<QString>(QWidget* owner)> chooseFolder;
    // Blocks the user-interface thread between two attempts of a call.
    std::function<void(std::chrono::milliseconds)> wait;
    // The 3D library test.
    std::function<bool()> has3DLibrary;

    // The real facilities: QMessageBox, QFileDialog, a blocking sleep, dlopen.
    static Desktop System();
};

// A path of the system (UTF-8 on this platform) in the 8-bit form: each
// character above U+00FF becomes "?". For display only: a path with "?" in
// it names another file.
QByteArray ToEightBitForm(const QString& systemPath);

// The 8-bit form of a path that has one: none when a character lies above
// U+00FF.
std::optional<QByteArray> ExactEightBitForm(const QString& systemPath);

}  // namespace kivo::settings
