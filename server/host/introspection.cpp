/*
 * Builds the two D-Bus introspection documents by appending text to one string, one for a
 * configuration object and one for the class object. Both start in OpenNode, which leaves the node
 * and the object's own interface open, so each caller must add its members and then close both
 * elements. The configuration document takes most of its methods from the table kConfigMethods and
 * adds the status method, the release method and the event interface by hand. No state is kept
 * between calls.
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

// Name and value are copied into the attributes without XML escaping, so callers must pass text
// free of double quotes, ampersands and less-than signs.
std::string Annotation(const char* name, std::string_view value) {
    return std::string("   <annotation name=\"") + name + "\" value=\"" + std::string(value) +
           "\"/>\n";
}

// A method's or a signal's number and help string, as the type library gave them.
std::string MemberAnnotations(int dispId, std::string_view helpString) {
    return Annotation(common::kDispIdAnnotation, std::to_string(dispId)) +
           Annotation("com.kivo.HelpString", helpString);
}

// The start of an object's node: the standard interfaces, then its own
// interface opened with the annotation that identifies it.
std::string OpenNode(const char* interfaceName, const char* idAnnotation, std::string_view id) {
    std::string xml = kHeader;
    xml += "<node>\n";
    xml += kStandardInterfaces;
    // The std::string around the first literal is needed, because two C strings cannot be added
    // with +.
    xml += std::string(" <interface name=\"") + interfaceName + "\">\n";
    xml += Annotation(idAnnotation, id);
    return xml;
}

}  // namespace

std::string ConfigObjectIntrospection() {
    std::string xml = OpenNode(common::kConfigInterface, "com.kivo.Iid", common::kIid);
    for (const common::MethodSpec& method : common::kConfigMethods) {
        xml += "  <method name=\"" + std::string(method.name) + "\">\n";
        // Arguments are positional on the bus, so they must be listed in table order. Only the
        // first argCount entries of args are read; a count of 0 gives a method with annotations
        // alone.
        for (int i = 0; i < method.argCount; ++i) {
            const common::ArgSpec& arg = method.args[static_cast<std::size_t>(i)];
            xml += "   <arg name=\"" + std::string(arg.name) + "\" type=\"" +
                   common::BusSignature(arg.type) + "\" direction=\"" +
                   (arg.direction == common::ArgDirection::In ? "in" : "out") + "\"/>\n";
        }
        xml += MemberAnnotations(method.dispId, method.helpString);
        xml += "  </method>\n";
    }
    // These two methods are written outside the loop, so adding them to kConfigMethods as well
    // would list them twice.
    xml += std::string("  <method name=\"") + common::kStatusMethod + "\">\n";
    xml += std::string("   <arg name=\"Status\" type=\"") + common::kStatusSignature +
           "\" direction=\"out\"/>\n";
    xml += MemberAnnotations(common::kStatusDispId, "method GetStatus");
    xml += "  </method>\n";
    xml += std::string("  <method name=\"") + common::kReleaseMethod + "\"/>\n";
    xml += " </interface>\n";
    // OpenNode opens only one interface, so the second one of this node is opened and annotated
    // here.
    xml += std::string(" <interface name=\"") + common::kEventsInterface + "\">\n";
    xml += Annotation("com.kivo.Iid", common::kEventsDiid);
    xml += std::string("  <signal name=\"") + common::kServerLogEvent + "\">\n";
    // A signal's argument needs no direction attribute, since a signal only carries data out.
    xml += "   <arg name=\"msg\" type=\"s\"/>\n";
    xml += MemberAnnotations(common::kServerLogEventDispId, "method ServerLogEvent");
    xml += "  </signal>\n";
    xml += " </interface>\n";
    xml += "</node>\n";
    return xml;
}

std::string FactoryIntrospection() {
    std::string xml = OpenNode(common::kFactoryInterface, "com.kivo.Clsid", common::kClsid);
    xml += "  <method name=\"CreateInstance\">\n";
    xml += "   <arg name=\"object\" type=\"o\" direction=\"out\"/>\n";
    xml += "  </method>\n";
    xml += "  <method name=\"LockServer\">\n";
    xml += "   <arg name=\"lock\" type=\"b\" direction=\"in\"/>\n";
    xml += "  </method>\n";
    xml += " </interface>\n";
    // The child's name is relative: it tells a client walking the object tree to look one level
    // below the factory path.
    xml += " <node name=\"Config\"/>\n";
    xml += "</node>\n";
    return xml;
}

}  // namespace kivo::host
