/*
 * Turns a SOAP control request into a call of one action handler and writes the XML that answers
 * it. DispatchControlRequest chooses the service by the request target and the action by the
 * SOAPACTION field; the dispatch functions for actions with arguments check and convert them, and
 * send a fault themselves when one does not fit. Handlers answer with a whole envelope
 * (SendActionResponse, which the Respond functions wrap) or in pieces, in the order
 * BeginActionResponse, SendActionArgument, EndActionResponse. The handler set is shared through
 * DeviceStack and read under its mutex.
 */
#include "server/upnp/soap_control.h"

#include <cstdio>
#include <string>
#include <vector>

#include "server/net/text_codec.h"
#include "server/upnp/descriptions.h"
#include "server/upnp/device_stack.h"
#include "server/upnp/soap_arguments.h"

namespace kivo::upnp {
namespace {

// The extra header lines of every answer to a control request.
const std::string& ResponseHeader() {
    // Starts with a line break and ends without one: in SendActionFault it stands straight after
    // the status text, and the Content-Length line that follows brings its own break. Built once,
    // at the first answer.
    static const std::string header =
        "\r\nEXT:\r\nCONTENT-TYPE: " + std::string(kXmlContentType) + "\r\nSERVER: " + ServerText();
    return header;
}

constexpr std::string_view kIncorrectArguments = "Incorrect Arguments";

using Argument = SoapArgument;

// `path` has no leading slash, so the target must be one character longer; the first character is
// skipped and the rest must agree exactly, case included. A target with a query after the path
// does not match.
bool TargetMatches(std::string_view target, std::string_view path) {
    return target.size() == path.size() + 1 && target.substr(1) == path;
}

// The first SOAPACTION field decides; the length test (10 letters) spares fields of another length
// the comparison. Without the field the name is empty, which fits no action and ends in fault 401.
std::string ActionName(const net::HttpPacket& request) {
    for (const auto& field : request.fields) {
        if (field.name.size() == 10 && net::NetEqualsIgnoreCase(field.name, "SOAPACTION")) {
            return SoapActionName(field.value);
        }
    }
    return {};
}

// Copies the shared pointer under the lock and releases the lock before any handler runs. The copy
// keeps this handler set alive for the whole dispatch, even if the stack is given another one
// meanwhile.
std::shared_ptr<const ActionHandlers> Handlers(DeviceStack& stack) {
    std::lock_guard lock(stack.handlersMutex);
    return stack.handlers;
}

// An action the service does not offer (or a SOAPACTION that names none) is
// the control error UPnP defines for it, not a missing resource.
void SendInvalidAction(net::NetWebConnection& connection) {
    SendActionFault(connection, 401, "Invalid Action");
}

// Sent both when no handler set is installed and when the set has no function for the action.
void NoHandler(net::NetWebConnection& connection) {
    SendActionFault(connection, 501, "Action failed. Internal error encountered.");
}

// The arguments Browse and Search share, in the forms their handlers take.
struct ListingArguments {
    // The texts are owned here, so the views passed to a handler stay valid until the dispatch
    // function returns.
    std::string filter;
    uint32_t startingIndex = 0;
    uint32_t requestedCount = 0;
    std::string sortCriteria;
};

// Reads Filter, StartingIndex, RequestedCount and SortCriteria; false when a
// number is not one (the fault is sent).
bool ReadListingArguments(net::NetWebConnection& connection, SoapArguments& arguments,
                          ListingArguments& out) {
    // Precondition: the caller has found all four elements in the map, because operator[] would
    // add an empty one for a missing name.
    out.filter = net::NetXmlUnescape(arguments["Filter"].value);
    const Argument& start = arguments["StartingIndex"];
    // An element written in the empty form carries no text and is refused like a text that is no
    // number.
    if (start.emptyElement || !net::NetParseUInt32(start.value, out.startingIndex)) {
        SendActionFault(connection, 402, "Argument[StartingIndex] illegal value");
        return false;
    }
    const Argument& count = arguments["RequestedCount"];
    if (count.emptyElement || !net::NetParseUInt32(count.value, out.requestedCount)) {
        SendActionFault(connection, 402, "Argument[RequestedCount] illegal value");
        return false;
    }
    // Reached only when both numbers were read; after a false return `out` may be half filled, and
    // the callers drop it.
    out.sortCriteria = net::NetXmlUnescape(arguments["SortCriteria"].value);
    return true;
}

// The checks run in a fixed order: all elements present, the flag, the two numbers, then the
// handler. Each failure sends one fault and returns, so bad arguments get 402 even when no handler
// is installed.
void DispatchBrowse(const ActionHandlers* handlers, net::NetWebConnection& connection,
                    std::string_view body) {
    auto arguments = ExtractSoapArguments(body);
    static constexpr const char* kNames[] = {"ObjectID",      "BrowseFlag",     "Filter",
                                             "StartingIndex", "RequestedCount", "SortCriteria"};
    // Presence is enough here: a Filter or SortCriteria element without content passes.
    for (const char* name : kNames) {
        if (arguments.find(name) == arguments.end()) {
            SendActionFault(connection, 402, kIncorrectArguments);
            return;
        }
    }
    std::string objectId = net::NetXmlUnescape(arguments["ObjectID"].value);
    std::string browseFlag = net::NetXmlUnescape(arguments["BrowseFlag"].value);
    // An exact comparison after unescaping: "browsemetadata" is refused.
    if (browseFlag != "BrowseMetadata" && browseFlag != "BrowseDirectChildren") {
        SendActionFault(connection, 402,
                        "Argument[BrowseFlag] contains a value that is not in AllowedValueList");
        return;
    }
    ListingArguments listing;
    if (!ReadListingArguments(connection, arguments, listing))
        return;
    if (!handlers || !handlers->UpnpContentDirectory_Browse) {
        NoHandler(connection);
        return;
    }
    handlers->UpnpContentDirectory_Browse(connection, objectId, browseFlag, listing.filter,
                                          listing.startingIndex, listing.requestedCount,
                                          listing.sortCriteria);
}

// Same order of checks as in DispatchBrowse. The criteria are unescaped but not examined here, so
// judging their syntax is left to the handler.
void DispatchSearch(const ActionHandlers* handlers, net::NetWebConnection& connection,
                    std::string_view body) {
    auto arguments = ExtractSoapArguments(body);
    static constexpr const char* kNames[] = {"ContainerID",   "SearchCriteria", "Filter",
                                             "StartingIndex", "RequestedCount", "SortCriteria"};
    for (const char* name : kNames) {
        if (arguments.find(name) == arguments.end()) {
            SendActionFault(connection, 402, kIncorrectArguments);
            return;
        }
    }
    const std::string containerId = net::NetXmlUnescape(arguments["ContainerID"].value);
    const std::string criteria = net::NetXmlUnescape(arguments["SearchCriteria"].value);
    ListingArguments listing;
    if (!ReadListingArguments(connection, arguments, listing))
        return;
    if (!handlers || !handlers->UpnpContentDirectory_Search) {
        NoHandler(connection);
        return;
    }
    handlers->UpnpContentDirectory_Search(connection, containerId, criteria, listing.filter,
                                          listing.startingIndex, listing.requestedCount,
                                          listing.sortCriteria);
}

// A missing and an unreadable ConnectionID both give 402, but with different descriptions. As in
// the listing actions, the handler is looked at last.
void DispatchGetCurrentConnectionInfo(const ActionHandlers* handlers,
                                      net::NetWebConnection& connection, std::string_view body) {
    auto arguments = ExtractSoapArguments(body);
    auto it = arguments.find("ConnectionID");
    if (it == arguments.end()) {
        SendActionFault(connection, 402, kIncorrectArguments);
        return;
    }
    int32_t connectionId = 0;
    if (it->second.emptyElement || !net::NetParseInt32(it->second.value, connectionId)) {
        SendActionFault(connection, 402, "Argument[ConnectionID] illegal value");
        return;
    }
    if (!handlers || !handlers->UpnpConnectionManager_GetCurrentConnectionInfo) {
        NoHandler(connection);
        return;
    }
    handlers->UpnpConnectionManager_GetCurrentConnectionInfo(connection, connectionId);
}

// `handler` is null when no set is installed, and points to an empty function when the set lacks
// this action; both end in fault 501.
void CallSimple(const std::function<void(net::NetWebConnection&)>* handler,
                net::NetWebConnection& connection) {
    if (handler && *handler) {
        (*handler)(connection);
    } else {
        NoHandler(connection);
    }
}

}  // namespace

// True means that the request is taken: an answer has been sent, or the handler that was called
// has the duty to send it. The target is checked before the action, so an unknown target gets no
// fault here, whatever its SOAPACTION says.
bool DispatchControlRequest(DeviceStack& stack, net::NetWebConnection& connection,
                            const net::HttpPacket& request, std::string_view body) {
    std::string action = ActionName(request);
    bool contentDirectory = TargetMatches(request.target, "MediaServer_ContentDirectory/control");
    bool connectionManager =
        !contentDirectory && TargetMatches(request.target, "MediaServer_ConnectionManager/control");
    if (!contentDirectory && !connectionManager) {
        return false;
    }
    // Must live until this function returns: `h` and the member pointers taken from it below
    // depend on it.
    auto handlers = Handlers(stack);
    const ActionHandlers* h = handlers.get();
    if (contentDirectory) {
        if (action == "Browse") {
            DispatchBrowse(h, connection, body);
        } else if (action == "Search") {
            DispatchSearch(h, connection, body);
        } else if (action == "GetSortCapabilities") {
            // The member's address is formed only from a set that exists; CallSimple deals with
            // the null.
            CallSimple(h ? &h->UpnpContentDirectory_GetSortCapabilities : nullptr, connection);
        } else if (action == "GetSystemUpdateID") {
            CallSimple(h ? &h->UpnpContentDirectory_GetSystemUpdateID : nullptr, connection);
        } else if (action == "GetSearchCapabilities") {
            CallSimple(h ? &h->UpnpContentDirectory_GetSearchCapabilities : nullptr, connection);
        } else {
            SendInvalidAction(connection);
        }
        return true;
    }
    if (action == "GetCurrentConnectionInfo") {
        DispatchGetCurrentConnectionInfo(h, connection, body);
    } else if (action == "GetProtocolInfo") {
        CallSimple(h ? &h->UpnpConnectionManager_GetProtocolInfo : nullptr, connection);
    } else if (action == "GetCurrentConnectionIDs") {
        CallSimple(h ? &h->UpnpConnectionManager_GetCurrentConnectionIDs : nullptr, connection);
    } else {
        // Action names count only for their own service: "Browse" sent to the ConnectionManager
        // URL ends here.
        SendInvalidAction(connection);
    }
    return true;
}

// Like the other Respond functions, this forms only the inner elements and leaves the envelope to
// SendActionResponse. The action name must be the one requested, since it names the response
// element.
int RespondGetSortCapabilities(net::NetWebConnection& connection, std::string_view sortCaps) {
    return SendActionResponse(connection, kContentDirectoryServiceType, "GetSortCapabilities",
                              "<SortCaps>" + net::NetXmlEscape(sortCaps) + "</SortCaps>");
}

// Decimal digits hold nothing that needs escaping.
int RespondGetSystemUpdateID(net::NetWebConnection& connection, uint32_t id) {
    return SendActionResponse(connection, kContentDirectoryServiceType, "GetSystemUpdateID",
                              "<Id>" + std::to_string(id) + "</Id>");
}

int RespondGetSearchCapabilities(net::NetWebConnection& connection, std::string_view searchCaps) {
    return SendActionResponse(connection, kContentDirectoryServiceType, "GetSearchCapabilities",
                              "<SearchCaps>" + net::NetXmlEscape(searchCaps) + "</SearchCaps>");
}

// Source and sink are escaped one by one, so that the tags around them stay markup.
int RespondGetProtocolInfo(net::NetWebConnection& connection, std::string_view source,
                           std::string_view sink) {
    return SendActionResponse(connection, kConnectionManagerServiceType, "GetProtocolInfo",
                              "<Source>" + net::NetXmlEscape(source) + "</Source><Sink>" +
                                  net::NetXmlEscape(sink) + "</Sink>");
}

int RespondGetCurrentConnectionIDs(net::NetWebConnection& connection, std::string_view ids) {
    return SendActionResponse(connection, kConnectionManagerServiceType, "GetCurrentConnectionIDs",
                              "<ConnectionIDs>" + net::NetXmlEscape(ids) + "</ConnectionIDs>");
}

int SendActionResponse(net::NetWebConnection& connection, std::string_view serviceType,
                       std::string_view actionName, std::string_view innerXml) {
    std::string body;
    // The fixed text with either service type stays below 300 characters, and the action name
    // occurs twice, in the start and the end tag. This only saves reallocations; a longer text
    // still fits.
    body.reserve(300 + innerXml.size() + 2 * actionName.size());
    body +=
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:";
    body += actionName;
    body += "Response xmlns:u=\"";
    body += serviceType;
    body += "\">";
    body += innerXml;
    body += "</u:";
    body += actionName;
    body += "Response></s:Body></s:Envelope>";
    // Printed before the send, because the body is moved away there.
    std::printf("SendBody: %s\r\n", body.c_str());
    std::fflush(stdout);
    int sent = net::NetWebServer_StreamHeader(connection, 200, "OK", ResponseHeader());
    // After a header result of 2 or -2 the body is not sent; with any other result the caller gets
    // the body's result.
    if (sent == 2 || sent == -2) {
        return sent;
    }
    return net::NetWebServer_StreamBody(connection, std::move(body), true);
}

// Takes the action name before the service type, the other way round than SendActionResponse. Both
// are string views, so swapped arguments would compile and give a wrong element name and
// namespace.
int BeginActionResponse(net::NetWebConnection& connection, std::string_view actionName,
                        std::string_view serviceType) {
    int sent = net::NetWebServer_StreamHeader(connection, 200, "OK", ResponseHeader());
    std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<s:Body>\r\n<u:";
    head += actionName;
    head += "Response xmlns:u=\"";
    head += serviceType;
    head += "\">";
    // `false` leaves the answer open for the arguments; EndActionResponse passes `true` with the
    // last piece.
    int body = net::NetWebServer_StreamBody(connection, std::move(head), false);
    // The header's result wins unless it is 0 or 1: header 2 and body 0 give 2. The body piece has
    // been passed on in either case.
    return sent == 0 || sent == 1 ? body : sent;
}

// One argument may take several calls: the first with `startTag`, the middle ones with neither
// flag, the last with `endTag`. The return value is that of the last send made in this call, or 0
// when there was nothing to send.
int SendActionArgument(net::NetWebConnection& connection, std::string_view elementName,
                       const char* data, size_t length, net::NetBufferMode mode, bool startTag,
                       bool endTag) {
    int result = 0;
    if (startTag) {
        result =
            net::NetWebServer_StreamBody(connection, "<" + std::string(elementName) + ">", false);
    }
    // With length 0 `data` is not touched; both flags set then give an element without content.
    if (length > 0) {
        result = net::NetWebServer_StreamBody(connection, data, length, mode, false);
    }
    if (endTag) {
        result = net::NetWebServer_StreamBody(connection, "</" + std::string(elementName) + ">\r\n",
                                              false);
    }
    return result;
}

// The name must be the one given to BeginActionResponse, or the closing tag does not match the
// opening one.
int EndActionResponse(net::NetWebConnection& connection, std::string_view actionName) {
    std::string tail = "</u:";
    tail += actionName;
    tail += "Response>\r\n   </s:Body>\r\n</s:Envelope>";
    return net::NetWebServer_StreamBody(connection, std::move(tail), true);
}

int SendActionFault(net::NetWebConnection& connection, int errorCode,
                    std::string_view errorDescription) {
    // The body is formed before the header, because Content-Length needs its size in bytes.
    std::string body =
        "<s:Envelope\r\n xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    body += std::to_string(errorCode);
    body += "</errorCode><errorDescription>";
    body += errorDescription;
    body += "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    // The head is complete here, up to the empty line that ends it, and therefore goes out through
    // SendRaw instead of StreamHeader.
    std::string header = "HTTP/1.1 500 Internal" + ResponseHeader() +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int sent = net::NetWebServer_SendRaw(connection, std::move(header), false);
    int rest = net::NetWebServer_SendRaw(connection, std::move(body), true);
    // Same rule as in BeginActionResponse: a header result other than 0 or 1 hides the body's
    // result.
    return sent == 0 || sent == 1 ? rest : sent;
}

}  // namespace kivo::upnp
