#pragma once

#include <string>

#include "common/config_interface.h"
#include "server/host/bus_files.h"

// Registration of the server: the class and AppID entries under
// HKEY_CLASSES_ROOT in the registry layer, the type library's entries, and
// the bus activation file that lets a client's CreateInstance start the
// server. Run as root, registration also installs the system bus policy and a
// system bus activation file that starts the server as the unprivileged
// service user (bus_files.h says what the policy allows).
//
// Files go to $KIVO_DBUS_DIR/{services,system-services,system.d} when that
// variable names a folder (tests, packaging); otherwise to the user's
// $XDG_DATA_HOME/dbus-1/services, or for root /usr/share/dbus-1/services,
// /usr/share/dbus-1/system-services and /etc/dbus-1/system.d.
//
// Thread-safety: call from one thread at a time.
namespace kivo::host {

// AppID entries, then (if they succeeded) the class entries, the type library
// and the activation files. modulePath is the server program's full path.
common::HResult RegisterServer(const std::string& modulePath);

// Class entries, type library and activation files, then (if that succeeded)
// the AppID entries. HKEY_CLASSES_ROOT\AppID and \CLSID themselves stay.
common::HResult UnregisterServer();

// The %MODULE% text: the path in double quotes, single quotes in it doubled.
std::string QuotedModulePath(const std::string& modulePath);

}  // namespace kivo::host
