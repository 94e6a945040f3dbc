/*
 * Builds the two introspection documents by appending text in document order, so each opening tag
 * must be closed by a later line. ConfigObjectIntrospection takes its names, types and ids from
 * the tables and constants in common, so a method added to kConfigMethods appears without a change
 * here. FactoryIntrospection spells out its methods by hand, and these must be kept in step with
 * the class object. Both share the header and the standard interfaces, and build their text anew
 * on each call.
 */
#include "server/host/introspection.h"

#include "common/config_interface.h"

namespace kivo::host {

namespace {

constexpr const char* kHeader =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

constexpr const char* kStandardInterfaces =
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\">\n"
    "   <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n";

// The name and value go into the attributes as they stand, so they must hold no character that XML
// reserves there, such as a double quote or an ampersand.
std::string Annotation(const char* name, std::string_view value) {
    return std::string("   <annotation name=\"") + name + "\" value=\"" + std::string(value) +
           "\"/>\n";
}

}  // namespace

std::string ConfigObjectIntrospection() {
    std::string xml = kHeader;
    xml += "<node>\n";
    xml += kStandardInterfaces;
    xml += std::string(" <interface name=\"") + common::kConfigInterface + "\">\n";
    xml += Annotation("com.kivo.Iid", common::kIid);
    for (const common::MethodSpec& method : common::kConfigMethods) {
        xml += "  <method name=\"" + std::string(method.name) + "\">\n";
        // Only the first argCount entries of args are read. Their order in the table is the order
        // of the arguments in the D-Bus signature, so reordering them changes the interface for
        // clients.
        for (int i = 0; i < method.argCount; ++i) {
            const common::ArgSpec& arg = method.args[static_cast<std::size_t>(i)];
            xml += "   <arg name=\"" + std::string(arg.name) + "\" type=\"" +
                   common::BusSignature(arg.type) + "\" direction=\"" +
                   (arg.direction == common::ArgDirection::In ? "in" : "out") + "\"/>\n";
        }
        xml += Annotation(common::kDispIdAnnotation, std::to_string(method.dispId));
        xml += Annotation("com.kivo.HelpString", method.helpString);
        xml += "  </method>\n";
    }
    // The status and release methods are written apart from the loop. An entry for either in
    // kConfigMethods would make it appear twice.
    xml += std::string("  <method name=\"") + common::kStatusMethod + "\">\n";
    xml += std::string("   <arg name=\"Status\" type=\"") + common::kStatusSignature +
           "\" direction=\"out\"/>\n";
    xml += Annotation(common::kDispIdAnnotation, std::to_string(common::kStatusDispId));
    xml += Annotation("com.kivo.HelpString", "method GetStatus");
    xml += "  </method>\n";
    // This method has neither arguments nor annotations, so its element closes itself.
    xml += std::string("  <method name=\"") + common::kReleaseMethod + "\"/>\n";
    xml += " </interface>\n";
    xml += std::string(" <interface name=\"") + common::kEventsInterface + "\">\n";
    xml += Annotation("com.kivo.Iid", common::kEventsDiid);
    xml += std::string("  <signal name=\"") + common::kServerLogEvent + "\">\n";
    // A signal's argument needs no direction, because signals only carry data out.
    xml += "   <arg name=\"msg\" type=\"s\"/>\n";
    xml += Annotation(common::kDispIdAnnotation, std::to_string(common::kServerLogEventDispId));
    xml += Annotation("com.kivo.HelpString", "method ServerLogEvent");
    xml += "  </signal>\n";
    xml += " </interface>\n";
    xml += "</node>\n";
    return xml;
}

std::string FactoryIntrospection() {
    std::string xml = kHeader;
    xml += "<node>\n";
    xml += kStandardInterfaces;
    xml += std::string(" <interface name=\"") + common::kFactoryInterface + "\">\n";
    xml += Annotation("com.kivo.Clsid", common::kClsid);
    xml += "  <method name=\"CreateInstance\">\n";
    xml += "   <arg name=\"object\" type=\"o\" direction=\"out\"/>\n";
    xml += "  </method>\n";
    xml += "  <method name=\"LockServer\">\n";
    xml += "   <arg name=\"lock\" type=\"b\" direction=\"in\"/>\n";
    xml += "  </method>\n";
    xml += " </interface>\n";
    // A child node's name is relative to the path of the object that answers, so this announces an
    // object one level below the factory path.
    xml += " <node name=\"Config\"/>\n";
    xml += "</node>\n";
    return xml;
}

}  // namespace kivo::host
