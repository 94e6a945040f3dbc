/*
 * Builds the XML that control points read to learn about the device. The two service descriptions
 * are compile-time texts that StoredResponse wraps in a full HTTP answer; a function-local static
 * keeps each answer, so later calls return a view of the same bytes. The device description is put
 * together from the caller's values, with BuildIconList able to supply its icon part. The service
 * paths written into that document have to agree with the paths that the request dispatcher in
 * device_stack.cpp compares against.
 */
#include "server/upnp/descriptions.h"

#include "server/net/text_codec.h"
#include "server/upnp/server_identity.h"

// The two service descriptions as they go on the wire: formed whole, status
// line and headers included, on first use and sent unchanged afterwards.
namespace kivo::upnp {
namespace {

// Each argument's relatedStateVariable has to name an entry of the serviceStateTable further down,
// so adding or renaming an argument means checking both halves of the text. Arguments may share a
// variable: RequestedCount, NumberReturned and TotalMatches use A_ARG_TYPE_Count, a ui4, so none
// of them can be negative. The compiler joins the literal pieces with nothing between them, and
// some pieces end in the middle of a tag; a stray space or a lost bracket at such a joint would go
// out in the document. SystemUpdateID and ContainerUpdateIDs are the variables marked for events.
constexpr char kContentDirectoryXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><scpd "
    "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor></"
    "specVersion><actionList>"
    "<action><name>Browse</name><argumentList><argument><name>ObjectID</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_ObjectID</relatedStateVariable></argument>"
    "<argument><name>BrowseFlag</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_BrowseFlag</relatedStateVariable></argument>"
    "<argument><name>Filter</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_Filter</relatedStateVariable></argument>"
    "<argument><name>StartingIndex</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_Index</relatedStateVariable></argument>"
    "<argument><name>RequestedCount</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>"
    "<argument><name>SortCriteria</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_SortCriteria</relatedStateVariable></argument>"
    "<argument><name>Result</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>"
    "<argument><name>NumberReturned</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>"
    "<argument><name>TotalMatches</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>"
    "<argument><name>UpdateID</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_UpdateID</relatedStateVariable></argument>"
    "</argumentList></action>"
    "<action><name>GetSortCapabilities</name><argumentList><argument><name>SortCaps</"
    "name><direction>out</direction><relatedStateVariable>SortCapabilities</relatedStateVariable></"
    "argument>"
    "</argumentList></action>"
    "<action><name>GetSystemUpdateID</name><argumentList><argument><name>Id</name><direction>out</"
    "direction><relatedStateVariable>SystemUpdateID</relatedStateVariable></argument>"
    "</argumentList></action>"
    "<action><name>GetSearchCapabilities</name><argumentList><argument><name>SearchCaps</"
    "name><direction>out</direction><relatedStateVariable>SearchCapabilities</"
    "relatedStateVariable></argument>"
    "</argumentList></action>"
    "<action><name>Search</name><argumentList><argument><name>ContainerID</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_ObjectID</relatedStateVariable></argument>"
    "<argument><name>SearchCriteria</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_SearchCriteria</relatedStateVariable></argument>"
    "<argument><name>Filter</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_Filter</relatedStateVariable></argument>"
    "<argument><name>StartingIndex</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_Index</relatedStateVariable></argument>"
    "<argument><name>RequestedCount</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>"
    "<argument><name>SortCriteria</name><direction>in</"
    "direction><relatedStateVariable>A_ARG_TYPE_SortCriteria</relatedStateVariable></argument>"
    "<argument><name>Result</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>"
    "<argument><name>NumberReturned</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>"
    "<argument><name>TotalMatches</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>"
    "<argument><name>UpdateID</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_UpdateID</relatedStateVariable></argument>"
    "</argumentList></action>"
    "</actionList><serviceStateTable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string</"
    "dataType><allowedValueList><allowedValue>BrowseMetadata</"
    "allowedValue><allowedValue>BrowseDirectChildren</allowedValue></allowedValueList></"
    "stateVariable>"
    "<stateVariable "
    "sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"yes\"><name>ContainerUpdateIDs</name><dataType>string</dataType></"
    "stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_Count</name><dataType>ui4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_SortCriteria</name><dataType>string</dataType></"
    "stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>SortCapabilities</name><dataType>string</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_Index</name><dataType>ui4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_ObjectID</name><dataType>string</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_UpdateID</name><dataType>ui4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_Result</name><dataType>string</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>SearchCapabilities</name><dataType>string</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_SearchCriteria</name><dataType>string</dataType></"
    "stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_Filter</name><dataType>string</dataType></stateVariable>"
    "</serviceStateTable></scpd>";

// The same pairing of arguments and state table holds here. A_ARG_TYPE_ConnectionID serves both
// the ConnectionID input and the PeerConnectionID output, and as an i4 it may be negative, unlike
// the ui4 counts of the content directory. Status and Direction are tied to lists of allowed
// values, so an answer has to use one of those exact spellings, for example OK or Input.
// SourceProtocolInfo, SinkProtocolInfo and CurrentConnectionIDs are marked for events, and the
// device record holds a current text for each of them; a change to this set therefore concerns the
// event side as well.
constexpr char kConnectionManagerXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><scpd "
    "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor></"
    "specVersion><actionList>"
    "<action><name>GetCurrentConnectionInfo</name><argumentList><argument><name>ConnectionID</"
    "name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</"
    "relatedStateVariable></argument>"
    "<argument><name>RcsID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_RcsID</"
    "relatedStateVariable></argument>"
    "<argument><name>AVTransportID</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_AVTransportID</relatedStateVariable></argument>"
    "<argument><name>ProtocolInfo</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_ProtocolInfo</relatedStateVariable></argument>"
    "<argument><name>PeerConnectionManager</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_ConnectionManager</relatedStateVariable></argument>"
    "<argument><name>PeerConnectionID</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable></argument>"
    "<argument><name>Direction</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_Direction</relatedStateVariable></argument>"
    "<argument><name>Status</name><direction>out</"
    "direction><relatedStateVariable>A_ARG_TYPE_ConnectionStatus</relatedStateVariable></argument>"
    "</argumentList></action>"
    "<action><name>GetProtocolInfo</name><argumentList><argument><name>Source</"
    "name><direction>out</direction><relatedStateVariable>SourceProtocolInfo</"
    "relatedStateVariable></argument>"
    "<argument><name>Sink</name><direction>out</direction><relatedStateVariable>SinkProtocolInfo</"
    "relatedStateVariable></argument>"
    "</argumentList></action>"
    "<action><name>GetCurrentConnectionIDs</name><argumentList><argument><name>ConnectionIDs</"
    "name><direction>out</direction><relatedStateVariable>CurrentConnectionIDs</"
    "relatedStateVariable></argument>"
    "</argumentList></action>"
    "</actionList><serviceStateTable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_ProtocolInfo</name><dataType>string</dataType></"
    "stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionStatus</name><dataType>string</"
    "dataType><allowedValueList><allowedValue>OK</"
    "allowedValue><allowedValue>ContentFormatMismatch</"
    "allowedValue><allowedValue>InsufficientBandwidth</"
    "allowedValue><allowedValue>UnreliableChannel</allowedValue><allowedValue>Unknown</"
    "allowedValue></allowedValueList></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_AVTransportID</name><dataType>i4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_RcsID</name><dataType>i4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionID</name><dataType>i4</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionManager</name><dataType>string</dataType></"
    "stateVariable>"
    "<stateVariable "
    "sendEvents=\"yes\"><name>SourceProtocolInfo</name><dataType>string</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"yes\"><name>SinkProtocolInfo</name><dataType>string</dataType></stateVariable>"
    "<stateVariable "
    "sendEvents=\"no\"><name>A_ARG_TYPE_Direction</name><dataType>string</"
    "dataType><allowedValueList><allowedValue>Input</allowedValue><allowedValue>Output</"
    "allowedValue></allowedValueList></stateVariable>"
    "<stateVariable "
    "sendEvents=\"yes\"><name>CurrentConnectionIDs</name><dataType>string</dataType></"
    "stateVariable>"
    "</serviceStateTable></scpd>";

// Joins status line, headers and body into one string, so that a single raw send answers the
// request without the web server adding headers of its own text. The XML goes in unchanged and
// must already be complete. The result holds its own copy of the body and does not depend on the
// view afterwards.
std::string StoredResponse(std::string_view xml) {
    std::string response = "HTTP/1.1 200  OK\r\nCONTENT-TYPE:  ";
    response += kXmlContentType;
    response += "\r\nServer: ";
    response += ServerText();
    response += "\r\nContent-Length: ";
    // The length counts the bytes of the body alone, not the headers: a body of abc gives 3. It is
    // taken from the view, so an edit to the XML needs no number changed here.
    response += std::to_string(xml.size());
    // The first line break ends the Content-Length line and the second makes the empty line that
    // separates headers from body; without it a client would read the XML as more headers.
    response += "\r\n\r\n";
    response += xml;
    return response;
}

}  // namespace

// Walks kDeviceIcons in table order and writes one icon element per entry, with nothing between
// the elements. The first entry, for instance, gives the type image/png, width 120, height 120,
// depth 24 and the address IconItems/icon-120.png. The enclosing iconList element is not written
// here; BuildDeviceDescription puts it around the result.
std::string BuildIconList() {
    std::string list;
    for (const DeviceIcon& icon : kDeviceIcons) {
        list += "<icon><mimetype>";
        list += icon.mimeType;
        list += "</mimetype><width>" + std::to_string(icon.width) + "</width><height>" +
                std::to_string(icon.height) + "</height><depth>" + std::to_string(icon.depth) +
                "</depth><url>IconItems/";
        // File name and type go in without escaping, so the table may only hold names free of
        // characters that are special in XML or in a URL.
        list += icon.fileName;
        list += "</url></icon>";
    }
    return list;
}

// Appends the fixed parts and the caller's values in document order. The icon list is XML itself
// and would be ruined by escaping, so it goes in as it is. The serial number and the UDN are not
// escaped either: the caller must pass text without ampersands or angle brackets. Empty values are
// accepted and leave their elements empty, apart from the UDN, which still shows its prefix.
std::string BuildDeviceDescription(std::string_view iconList, std::string_view friendlyName,
                                   std::string_view manufacturerUrl, std::string_view serialNumber,
                                   std::string_view bareUdn) {
    std::string d =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC><INMPR03>1.0</INMPR03><iconList>";
    d += iconList;
    d += "</iconList><friendlyName>";
    // The friendly name can be free text; an unescaped ampersand in it would make the whole
    // document unreadable to an XML parser.
    d += net::NetXmlEscape(friendlyName);
    d += "</friendlyName><manufacturer>Kivo</manufacturer><manufacturerURL>";
    d += net::NetXmlEscape(manufacturerUrl);
    d += "</manufacturerURL><modelDescription>UPnP/AV 1.0 Compliant Media Server</modelDescription>"
         "<modelName>Kivo Media Server (Win32)</modelName><modelNumber /><serialNumber>";
    d += serialNumber;
    // The prefix is written here, so bareUdn has to come without it. Passing the prefixed form
    // would produce uuid: twice, and the UDN would no longer equal the udnText of the device
    // record.
    d += "</serialNumber><UDN>uuid:";
    d += bareUdn;
    d += "</UDN><serviceList>";
    // Both services follow one pattern, so the name alone fills in type, identifier and the three
    // addresses. The description is served at the root, so for ContentDirectory the relative
    // address MediaServer_ContentDirectory/scpd.xml resolves to
    // /MediaServer_ContentDirectory/scpd.xml, which is the path kContentDirectoryScpdPath holds in
    // device_stack.cpp. Changing the pattern here without changing that constant would lead
    // control points to a 404.
    for (const char* service : {"ContentDirectory", "ConnectionManager"}) {
        // The copy into a std::string makes the additions below work, since two C strings cannot
        // be joined with a plus sign.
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

// The first call builds the answer, and C++ guarantees that this happens once even if several
// threads arrive together. The view stays valid until the statics are destroyed at process exit,
// which lets the dispatcher send from these bytes without making a copy first.
std::string_view ContentDirectoryScpdResponse() {
    static const std::string response =
        StoredResponse({kContentDirectoryXml, sizeof kContentDirectoryXml - 1});
    return response;
}

// Keeps its own static string, separate from the one above, so asking for one description does not
// build the other.
std::string_view ConnectionManagerScpdResponse() {
    static const std::string response =
        StoredResponse({kConnectionManagerXml, sizeof kConnectionManagerXml - 1});
    return response;
}

}  // namespace kivo::upnp
