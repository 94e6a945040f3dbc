/*
 * Composes the activation file and the system bus policy as strings; writing them to disk is left
 * to the caller. Both take the bus name from the shared interface constant, so the name activated
 * is the name the policy lets the service own.
 */
#include "server/host/bus_files.h"

#include "common/config_interface.h"
#include "server/net/text_codec.h"

namespace kivo::host {

namespace {

// Single quotes for the bus's shell-like Exec parsing; a quote inside is '\''.
std::string ShellQuoted(const std::string& text) {
    // A path such as /opt/my kivo/server becomes '/opt/my kivo/server', so the space does not
    // split it into two arguments.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::string ActivationFileText(const std::string& modulePath, bool systemBus,
                               const std::string& systemdUnit) {
    std::string text = "[D-BUS Service]\nName=" + std::string(common::kBusName) +
                       "\nExec=" + ShellQuoted(modulePath) + " -Embedding\n";
    // A session bus starts services as its own user, so these lines are for the system bus.
    if (systemBus) {
        text += "User=" + std::string(kServiceUser) + "\n";
        if (!systemdUnit.empty())
            text += "SystemdService=" + systemdUnit + "\n";
    }
    return text;
}

// The user name is escaped because it lands inside an XML attribute. Both allow rules are needed,
// since the system bus normally denies owning names and sending method calls.
std::string SystemPolicyText(const std::string& serviceUser) {
    const std::string name = common::kBusName;
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<!-- Kivo Media Server: only its service user may own the name; anyone may\n"
           "     call it, and the server itself checks the caller of every configuration\n"
           "     call (administrators and the kivo group may configure it). -->\n"
           "<busconfig>\n"
           "  <policy user=\"" +
           net::NetXmlEscape(serviceUser) +
           "\">\n"
           "    <allow own=\"" +
           name +
           "\"/>\n"
           "  </policy>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"" +
           name +
           "\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace kivo::host
