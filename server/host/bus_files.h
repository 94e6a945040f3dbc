#pragma once

#include <string>

// The text of the bus files that make the server reachable: the activation
// file of the session bus, the activation file of the system bus and the
// system bus policy. `kivo-media-server -RegServer` writes them, and the
// build generates the same text for the install (make_bus_files.cpp), so the
// two never drift apart.
//
// What the system policy allows: only the service user (kivo) may own the
// name com.kivo.KivoMediaServer, so a server started as root, or as anyone
// else, cannot take it; any user may send to the name. The bus does not
// decide who may configure the server: the server checks the unix user and
// groups of each call against the rights rule and answers the others with
// org.freedesktop.DBus.Error.AccessDenied.
//
// Thread-safety: pure functions, callable from any thread.
namespace kivo::host {

// The unprivileged user the system-wide server runs as.
inline constexpr const char* kServiceUser = "kivo";

// File names inside the bus's services and system.d folders.
inline constexpr const char* kPolicyFileName = "com.kivo.KivoMediaServer.conf";

// The activation file's text for a server at modulePath. On the system bus
// the server runs as kServiceUser; `systemdUnit`, when not empty, lets the
// bus hand the start to that systemd unit instead of starting it itself.
std::string ActivationFileText(const std::string& modulePath, bool systemBus,
                               const std::string& systemdUnit = "");

// The system bus policy (see above). `serviceUser` is the user that may own
// the name; only tests name another one.
std::string SystemPolicyText(const std::string& serviceUser = kServiceUser);

}  // namespace kivo::host
