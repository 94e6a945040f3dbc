/*
 * Builds the XML from which a UPnP control point learns what the media server offers: one device
 * description and one service description (SCPD) for each of its two services. For the services,
 * static tables of actions and state variables are walked into a single string, an HTTP head is
 * put in front, and callers get a view of the stored result. The device description depends on its
 * arguments, so it is built anew on each call and returned as bare XML without a head. It takes
 * the icon list as finished markup, in the form the icon builder here produces.
 */
#include "server/upnp/descriptions.h"

#include <vector>

#include "server/net/text_codec.h"
#include "server/upnp/server_identity.h"

// The two service descriptions as they go on the wire: formed whole from the
// tables below, status line and headers included, on first use and sent
// unchanged afterwards.
namespace kivo::upnp {
namespace {

// Holds bare pointers and owns nothing; the tables fill it with string literals, which outlive
// every use. The variable must name a row in the same service's state table, because the name is
// written out unchecked.
struct Argument {
    const char* name;
    const char* direction;  // "in" or "out"
    const char* variable;   // the related state variable
};

// The order of the arguments is part of the contract: they are written as listed, and UPnP wants
// the in arguments ahead of the out ones.
struct Action {
    const char* name;
    std::vector<Argument> arguments;
};

// A variable with sendEvents set is announced as one that subscribers are notified about; the
// others serve to give arguments a type.
struct StateVariable {
    bool sendEvents;
    const char* name;
    const char* dataType;
    std::vector<const char*> allowedValues;  // none: any value of the type
};

// What Browse and Search take and answer after their first two arguments.
const std::vector<Argument> kPagedQueryArguments = {
    {"Filter", "in", "A_ARG_TYPE_Filter"},        {"StartingIndex", "in", "A_ARG_TYPE_Index"},
    {"RequestedCount", "in", "A_ARG_TYPE_Count"}, {"SortCriteria", "in", "A_ARG_TYPE_SortCriteria"},
    {"Result", "out", "A_ARG_TYPE_Result"},       {"NumberReturned", "out", "A_ARG_TYPE_Count"},
    {"TotalMatches", "out", "A_ARG_TYPE_Count"},  {"UpdateID", "out", "A_ARG_TYPE_UpdateID"},
};

// Both given arguments must be in arguments, since they go ahead of the shared ones. Browse thus
// gets 2 + 8 = 10 arguments, six in followed by four out. The shared table is built during static
// initialisation, so no static initialiser in another source file may be the first to ask for the
// ContentDirectory answer.
std::vector<Argument> PagedQuery(Argument first, Argument second) {
    std::vector<Argument> arguments{first, second};
    arguments.insert(arguments.end(), kPagedQueryArguments.begin(), kPagedQueryArguments.end());
    return arguments;
}

// Table text goes into the XML unescaped, so a name or value containing an ampersand or angle
// bracket would break the document.
std::string ServiceXml(const std::vector<Action>& actions,
                       const std::vector<StateVariable>& variables) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><scpd "
        "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor>"
        "</specVersion><actionList>";
    for (const Action& action : actions) {
        xml += "<action><name>" + std::string(action.name) + "</name><argumentList>";
        for (const Argument& argument : action.arguments) {
            // The std::string around the name makes the whole chain string concatenation; two
            // plain char pointers cannot be added.
            xml += "<argument><name>" + std::string(argument.name) + "</name><direction>" +
                   argument.direction + "</direction><relatedStateVariable>" + argument.variable +
                   "</relatedStateVariable></argument>";
        }
        xml += "</argumentList></action>";
    }
    xml += "</actionList><serviceStateTable>";
    for (const StateVariable& variable : variables) {
        xml += std::string("<stateVariable sendEvents=\"") + (variable.sendEvents ? "yes" : "no") +
               "\"><name>" + variable.name + "</name><dataType>" + variable.dataType +
               "</dataType>";
        // The element is left out when there is no restriction, as an empty list would not mean
        // "any value". A_ARG_TYPE_Direction gets a list with Input and Output, while
        // SystemUpdateID closes right after its data type.
        if (!variable.allowedValues.empty()) {
            xml += "<allowedValueList>";
            for (const char* value : variable.allowedValues)
                xml += "<allowedValue>" + std::string(value) + "</allowedValue>";
            xml += "</allowedValueList>";
        }
        xml += "</stateVariable>";
    }
    xml += "</serviceStateTable></scpd>";
    return xml;
}

// ContainerUpdateIDs belongs to no action's arguments: clients learn it through events alone. The
// other rows are each named by at least one argument, so removing one leaves a dangling reference.
std::string ContentDirectoryXml() {
    return ServiceXml(
        {
            {"Browse", PagedQuery({"ObjectID", "in", "A_ARG_TYPE_ObjectID"},
                                  {"BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag"})},
            {"GetSortCapabilities", {{"SortCaps", "out", "SortCapabilities"}}},
            {"GetSystemUpdateID", {{"Id", "out", "SystemUpdateID"}}},
            {"GetSearchCapabilities", {{"SearchCaps", "out", "SearchCapabilities"}}},
            {"Search", PagedQuery({"ContainerID", "in", "A_ARG_TYPE_ObjectID"},
                                  {"SearchCriteria", "in", "A_ARG_TYPE_SearchCriteria"})},
        },
        {
            {false, "A_ARG_TYPE_BrowseFlag", "string", {"BrowseMetadata", "BrowseDirectChildren"}},
            {true, "SystemUpdateID", "ui4", {}},
            {true, "ContainerUpdateIDs", "string", {}},
            {false, "A_ARG_TYPE_Count", "ui4", {}},
            {false, "A_ARG_TYPE_SortCriteria", "string", {}},
            {false, "SortCapabilities", "string", {}},
            {false, "A_ARG_TYPE_Index", "ui4", {}},
            {false, "A_ARG_TYPE_ObjectID", "string", {}},
            {false, "A_ARG_TYPE_UpdateID", "ui4", {}},
            {false, "A_ARG_TYPE_Result", "string", {}},
            {false, "SearchCapabilities", "string", {}},
            {false, "A_ARG_TYPE_SearchCriteria", "string", {}},
            {false, "A_ARG_TYPE_Filter", "string", {}},
        });
}

// The ids are signed i4 rather than ui4 because UPnP uses -1 for an id that is unknown or does not
// apply.
std::string ConnectionManagerXml() {
    return ServiceXml(
        {
            {"GetCurrentConnectionInfo",
             {
                 {"ConnectionID", "in", "A_ARG_TYPE_ConnectionID"},
                 {"RcsID", "out", "A_ARG_TYPE_RcsID"},
                 {"AVTransportID", "out", "A_ARG_TYPE_AVTransportID"},
                 {"ProtocolInfo", "out", "A_ARG_TYPE_ProtocolInfo"},
                 {"PeerConnectionManager", "out", "A_ARG_TYPE_ConnectionManager"},
                 {"PeerConnectionID", "out", "A_ARG_TYPE_ConnectionID"},
                 {"Direction", "out", "A_ARG_TYPE_Direction"},
                 {"Status", "out", "A_ARG_TYPE_ConnectionStatus"},
             }},
            {"GetProtocolInfo",
             {{"Source", "out", "SourceProtocolInfo"}, {"Sink", "out", "SinkProtocolInfo"}}},
            {"GetCurrentConnectionIDs", {{"ConnectionIDs", "out", "CurrentConnectionIDs"}}},
        },
        {
            {false, "A_ARG_TYPE_ProtocolInfo", "string", {}},
            {false,
             "A_ARG_TYPE_ConnectionStatus",
             "string",
             {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel",
              "Unknown"}},
            {false, "A_ARG_TYPE_AVTransportID", "i4", {}},
            {false, "A_ARG_TYPE_RcsID", "i4", {}},
            {false, "A_ARG_TYPE_ConnectionID", "i4", {}},
            {false, "A_ARG_TYPE_ConnectionManager", "string", {}},
            {true, "SourceProtocolInfo", "string", {}},
            {true, "SinkProtocolInfo", "string", {}},
            {false, "A_ARG_TYPE_Direction", "string", {"Input", "Output"}},
            {true, "CurrentConnectionIDs", "string", {}},
        });
}

// No line break is written around the server line's start, so the content type or the server line
// must supply it. The server line must not end with one either: the break before Content-Length
// would then make a blank line and end the head early.
std::string StoredResponse(std::string_view xml) {
    std::string response = "HTTP/1.1 200  OK\r\nCONTENT-TYPE:  ";
    response += kXmlContentType;
    response += DocumentServerLine();
    response += "\r\nContent-Length: ";
    // Counts the bytes of the body alone; the head is not included.
    response += std::to_string(xml.size());
    response += "\r\n\r\n";
    response += xml;
    return response;
}

}  // namespace

// Returns only the icon elements, without the enclosing iconList, which the device description
// adds. The URLs are relative, so a client resolves them against the address it loaded the
// description from.
std::string BuildIconList() {
    std::string list;
    for (const DeviceIcon& icon : kDeviceIcons) {
        list += "<icon><mimetype>";
        list += icon.mimeType;
        list += "</mimetype><width>" + std::to_string(icon.width) + "</width><height>" +
                std::to_string(icon.height) + "</height><depth>" + std::to_string(icon.depth) +
                "</depth><url>IconItems/";
        list += icon.fileName;
        list += "</url></icon>";
    }
    return list;
}

// The serial number and UDN are inserted as they are and must already be valid XML text; the name
// and manufacturer URL are escaped here.
std::string BuildDeviceDescription(std::string_view iconList, std::string_view friendlyName,
                                   std::string_view manufacturerUrl, std::string_view serialNumber,
                                   std::string_view bareUdn) {
    std::string d =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC><INMPR03>1.0</INMPR03><iconList>";
    // Must stay unescaped, or the icon tags would turn into plain text.
    d += iconList;
    d += "</iconList><friendlyName>";
    d += net::NetXmlEscape(friendlyName);
    d += "</friendlyName><manufacturer>Kivo</manufacturer><manufacturerURL>";
    d += net::NetXmlEscape(manufacturerUrl);
    d += "</manufacturerURL><modelDescription>UPnP/AV 1.0 Compliant Media Server</modelDescription>"
         "<modelName>Kivo Media Server (Win32)</modelName><modelNumber /><serialNumber>";
    d += serialNumber;
    // The prefix is added here, so a UDN passed with its own "uuid:" would carry it twice.
    d += "</serialNumber><UDN>uuid:";
    d += bareUdn;
    d += "</UDN><serviceList>";
    // One name drives the type, the id and all three paths: ContentDirectory gives
    // MediaServer_ContentDirectory/scpd.xml, and control and event beside it. Whatever answers
    // these requests has to use the same paths.
    for (const char* service : {"ContentDirectory", "ConnectionManager"}) {
        std::string s = service;
        d += "<service><serviceType>urn:schemas-upnp-org:service:" + s +
             ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + s +
             "</serviceId><SCPDURL>MediaServer_" + s +
             "/scpd.xml</SCPDURL><controlURL>MediaServer_" + s +
             "/control</controlURL><eventSubURL>MediaServer_" + s +
             "/event</eventSubURL></service>";
    }
    d += "</serviceList></device></root>";
    return d;
}

// The static is initialised once even when several threads call first at the same time, and the
// view stays valid until static objects are destroyed at exit. That allows the bytes to be sent
// without copying them.
std::string_view ContentDirectoryScpdResponse() {
    static const std::string response = StoredResponse(ContentDirectoryXml());
    return response;
}

// Has its own static, so asking for one service's description does not build the other's.
std::string_view ConnectionManagerScpdResponse() {
    static const std::string response = StoredResponse(ConnectionManagerXml());
    return response;
}

}  // namespace kivo::upnp
