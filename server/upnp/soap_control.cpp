/*
 * Answers SOAP control requests for the content directory and the connection manager. A request is
 * matched by target, then by action name; its arguments are checked and converted, and the
 * installed handler is called, or a fault is sent in its place. Handlers reply through the
 * functions in the second half: either a whole answer in one call, or a streamed one in the order
 * BeginActionResponse, SendActionArgument, EndActionResponse. The dispatch functions share only
 * the handler set, which is fetched under its mutex.
 */
#include "server/upnp/soap_control.h"

#include <cstdio>
#include <initializer_list>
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
    // Starts with a line break and ends without one: it closes the status line before it, and text
    // added after it must begin with its own break.
    static const std::string header =
        "\r\nEXT:\r\nCONTENT-TYPE: " + std::string(kXmlContentType) + ServerLine();
    return header;
}

using Argument = SoapArgument;

// The answer may go on after a send with this result (it was written or queued).
bool Continues(net::NetSendResult result) {
    // With any other result the callers below report that result instead of the one from a later
    // send.
    return result == net::NetSendResult::kWritten || result == net::NetSendResult::kQueued;
}

// The first character of the target, normally the slash, is skipped without being compared; the
// rest must match exactly, including case, so a target with a query string doesn't match.
bool TargetMatches(std::string_view target, std::string_view path) {
    return target.size() == path.size() + 1 && target.substr(1) == path;
}

// The first SOAPACTION field decides. Without one the name is empty, matches no action and so ends
// in the invalid action fault.
std::string ActionName(const net::HttpPacket& request) {
    for (const auto& field : request.fields) {
        if (field.name.size() == 10 && net::NetEqualsIgnoreCase(field.name, "SOAPACTION")) {
            return SoapActionName(field.value);
        }
    }
    return {};
}

// The mutex is held only while the pointer is copied, not while a handler runs. The copy keeps
// this set alive for the whole request even if another one is installed meanwhile.
std::shared_ptr<const ActionHandlers> Handlers(DeviceStack& stack) {
    std::lock_guard lock(stack.handlersMutex);
    return stack.handlers;
}

// An action the service does not offer (or a SOAPACTION that names none) is
// the control error UPnP defines for it, not a missing resource.
void SendInvalidAction(net::NetWebConnection& connection) {
    SendFault(connection, kInvalidAction);
}

// For an action the service knows but nobody has installed a handler for, as distinct from an
// unknown action.
void NoHandler(net::NetWebConnection& connection) {
    SendFault(connection, kActionFailed);
}

// True when the body carries every one of `names`; otherwise the fault is sent.
bool HasArguments(net::NetWebConnection& connection, const SoapArguments& arguments,
                  std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (arguments.find(name) == arguments.end()) {
            // Only the first missing name is reported, and the answer is complete with it, so a
            // caller that gets false must return without sending more.
            SendFault(connection, kIncorrectArguments);
            return false;
        }
    }
    return true;
}

// The handler Browse and Search both hand their arguments to: the action's
// own two first, then the four they share.
using ListingHandler =
    std::function<void(net::NetWebConnection&, std::string_view, std::string_view, std::string_view,
                       uint32_t, uint32_t, std::string_view)>;

// Reads Filter, StartingIndex, RequestedCount and SortCriteria and hands them
// to `handler` after `first` and `second`; sends the fault instead when a
// number is not one or no handler is installed.
void HandOnListing(net::NetWebConnection& connection, SoapArguments& arguments,
                   const ListingHandler* handler, std::string_view first, std::string_view second) {
    // operator[] would insert an empty argument for a missing name; the callers have run
    // HasArguments first, so these lookups find existing elements.
    const std::string filter = net::NetXmlUnescape(arguments["Filter"].value);
    uint32_t startingIndex = 0;
    const Argument& start = arguments["StartingIndex"];
    // An element written as <StartingIndex/> is present, so it passed HasArguments, but it holds
    // no number and gets the fault for an illegal index.
    if (start.emptyElement || !net::NetParseUInt32(start.value, startingIndex)) {
        SendFault(connection, kIllegalStartingIndex);
        return;
    }
    uint32_t requestedCount = 0;
    const Argument& count = arguments["RequestedCount"];
    if (count.emptyElement || !net::NetParseUInt32(count.value, requestedCount)) {
        SendFault(connection, kIllegalRequestedCount);
        return;
    }
    const std::string sortCriteria = net::NetXmlUnescape(arguments["SortCriteria"].value);
    // Checked after the arguments, so a malformed number is reported as such even when no handler
    // is installed. Both a null pointer and an empty function count as no handler.
    if (!handler || !*handler) {
        NoHandler(connection);
        return;
    }
    (*handler)(connection, first, second, filter, startingIndex, requestedCount, sortCriteria);
}

// Checks run in a fixed order, and the first that fails decides the fault: missing arguments,
// browse flag, starting index, requested count, then the handler.
void DispatchBrowse(const ActionHandlers* handlers, net::NetWebConnection& connection,
                    std::string_view body) {
    auto arguments = ExtractSoapArguments(body);
    if (!HasArguments(connection, arguments,
                      {"ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount",
                       "SortCriteria"}))
        return;
    // Argument values are still XML-escaped after extraction, so an ID sent as "a&amp;b" reaches
    // the handler as "a&b". This string and the flag below are passed on as views, so a handler
    // that needs them after it returns must copy them.
    std::string objectId = net::NetXmlUnescape(arguments["ObjectID"].value);
    std::string browseFlag = net::NetXmlUnescape(arguments["BrowseFlag"].value);
    // The comparison is exact, so another case or blanks around the flag lead to the fault.
    if (browseFlag != "BrowseMetadata" && browseFlag != "BrowseDirectChildren") {
        SendFault(connection, kBrowseFlagNotAllowed);
        return;
    }
    // Points into the handler set, which DispatchControlRequest keeps alive until the call
    // returns.
    HandOnListing(connection, arguments,
                  handlers ? &handlers->UpnpContentDirectory_Browse : nullptr, objectId,
                  browseFlag);
}

// Takes the same path as Browse but hands the criteria on unexamined; judging them is left to the
// handler.
void DispatchSearch(const ActionHandlers* handlers, net::NetWebConnection& connection,
                    std::string_view body) {
    auto arguments = ExtractSoapArguments(body);
    if (!HasArguments(connection, arguments,
                      {"ContainerID", "SearchCriteria", "Filter", "StartingIndex", "RequestedCount",
                       "SortCriteria"}))
        return;
    const std::string containerId = net::NetXmlUnescape(arguments["ContainerID"].value);
    // Criteria often carry escaped quotes and comparison signs: "&gt;=" becomes ">=" here.
    const std::string criteria = net::NetXmlUnescape(arguments["SearchCriteria"].value);
    HandOnListing(connection, arguments,
                  handlers ? &handlers->UpnpContentDirectory_Search : nullptr, containerId,
                  criteria);
}

void DispatchGetCurrentConnectionInfo(const ActionHandlers* handlers,
                                      net::NetWebConnection& connection, std::string_view body) {
    auto arguments = ExtractSoapArguments(body);
    if (!HasArguments(connection, arguments, {"ConnectionID"}))
        return;
    auto it = arguments.find("ConnectionID");
    int32_t connectionId = 0;
    // The ID is read as signed, unlike the listing numbers, so a negative one can be passed on to
    // the handler.
    if (it->second.emptyElement || !net::NetParseInt32(it->second.value, connectionId)) {
        SendFault(connection, kIllegalConnectionId);
        return;
    }
    if (!handlers || !handlers->UpnpConnectionManager_GetCurrentConnectionInfo) {
        NoHandler(connection);
        return;
    }
    handlers->UpnpConnectionManager_GetCurrentConnectionInfo(connection, connectionId);
}

// For the actions without input arguments: the body isn't looked at, and whatever it holds is
// ignored.
void CallSimple(const std::function<void(net::NetWebConnection&)>* handler,
                net::NetWebConnection& connection) {
    if (handler && *handler) {
        (*handler)(connection);
    } else {
        NoHandler(connection);
    }
}

}  // namespace

// Returns false only when the target is neither control URL; nothing has been sent then, so the
// caller can still answer. True means that a fault was sent or a handler was called, not that the
// answer was delivered.
bool DispatchControlRequest(DeviceStack& stack, net::NetWebConnection& connection,
                            const net::HttpPacket& request, std::string_view body) {
    std::string action = ActionName(request);
    bool contentDirectory = TargetMatches(request.target, "MediaServer_ContentDirectory/control");
    bool connectionManager =
        !contentDirectory && TargetMatches(request.target, "MediaServer_ConnectionManager/control");
    if (!contentDirectory && !connectionManager) {
        return false;
    }
    // Must stay in scope until the end: the raw pointer below and the function addresses taken
    // from it are valid only while this copy holds the set.
    auto handlers = Handlers(stack);
    const ActionHandlers* h = handlers.get();
    // Each service knows only its own actions, so Browse sent to the connection manager gets the
    // invalid action fault.
    if (contentDirectory) {
        if (action == "Browse") {
            DispatchBrowse(h, connection, body);
        } else if (action == "Search") {
            DispatchSearch(h, connection, body);
        } else if (action == "GetSortCapabilities") {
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
        SendInvalidAction(connection);
    }
    return true;
}

// This and the text answers below escape their values, so handlers pass plain text; text that is
// already escaped would be escaped twice.
net::NetSendResult RespondGetSortCapabilities(net::NetWebConnection& connection,
                                              std::string_view sortCaps) {
    return SendActionResponse(connection, kContentDirectoryServiceType, "GetSortCapabilities",
                              "<SortCaps>" + net::NetXmlEscape(sortCaps) + "</SortCaps>");
}

// A decimal number holds nothing that XML needs escaped.
net::NetSendResult RespondGetSystemUpdateID(net::NetWebConnection& connection, uint32_t id) {
    return SendActionResponse(connection, kContentDirectoryServiceType, "GetSystemUpdateID",
                              "<Id>" + std::to_string(id) + "</Id>");
}

net::NetSendResult RespondGetSearchCapabilities(net::NetWebConnection& connection,
                                                std::string_view searchCaps) {
    return SendActionResponse(connection, kContentDirectoryServiceType, "GetSearchCapabilities",
                              "<SearchCaps>" + net::NetXmlEscape(searchCaps) + "</SearchCaps>");
}

// Both elements are written even when a list is empty, so the control point finds the two output
// arguments in every answer.
net::NetSendResult RespondGetProtocolInfo(net::NetWebConnection& connection,
                                          std::string_view source, std::string_view sink) {
    return SendActionResponse(connection, kConnectionManagerServiceType, "GetProtocolInfo",
                              "<Source>" + net::NetXmlEscape(source) + "</Source><Sink>" +
                                  net::NetXmlEscape(sink) + "</Sink>");
}

net::NetSendResult RespondGetCurrentConnectionIDs(net::NetWebConnection& connection,
                                                  std::string_view ids) {
    return SendActionResponse(connection, kConnectionManagerServiceType, "GetCurrentConnectionIDs",
                              "<ConnectionIDs>" + net::NetXmlEscape(ids) + "</ConnectionIDs>");
}

// Sends a complete answer whose arguments fit in memory. innerXml goes in as it stands, so the
// caller must pass well-formed elements with their values already escaped.
net::NetSendResult SendActionResponse(net::NetWebConnection& connection,
                                      std::string_view serviceType, std::string_view actionName,
                                      std::string_view innerXml) {
    std::string body;
    // The action name is counted twice because it stands in both the opening and the closing tag.
    // This is only a capacity estimate; a longer body still grows as needed.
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
    std::printf("SendBody: %s\r\n", body.c_str());
    std::fflush(stdout);
    const net::NetSendResult sent =
        net::NetWebServer_StreamHeader(connection, 200, "OK", ResponseHeader());
    // If the header can't go out, the body is not offered, and the caller gets the header's
    // result.
    if (!Continues(sent)) {
        return sent;
    }
    return net::NetWebServer_StreamBody(connection, std::move(body), true);
}

// Opens an answer that is too large or too slow to build in one piece. The 200 status goes out
// here, so everything that could end in a fault must be checked before this call. The action
// element stays open until EndActionResponse closes it with the same name.
net::NetSendResult BeginActionResponse(net::NetWebConnection& connection,
                                       std::string_view actionName, std::string_view serviceType) {
    const net::NetSendResult sent =
        net::NetWebServer_StreamHeader(connection, 200, "OK", ResponseHeader());
    std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<s:Body>\r\n<u:";
    head += actionName;
    head += "Response xmlns:u=\"";
    head += serviceType;
    head += "\">";
    const net::NetSendResult body =
        net::NetWebServer_StreamBody(connection, std::move(head), false);
    // The header's failure takes precedence over the body's result, so the caller learns of the
    // earlier problem.
    return Continues(sent) ? body : sent;
}

// Writes one argument, whole or in pieces. A value in three pieces takes three calls with startTag
// and endTag set to true and false, false and false, then false and true. The data is written as
// given, so the caller escapes it first. The result is that of the last write made, or kWritten
// when the call had nothing to write.
net::NetSendResult SendActionArgument(net::NetWebConnection& connection,
                                      std::string_view elementName, const char* data, size_t length,
                                      net::NetBufferMode mode, bool startTag, bool endTag) {
    net::NetSendResult result = net::NetSendResult::kWritten;
    if (startTag) {
        result =
            net::NetWebServer_StreamBody(connection, "<" + std::string(elementName) + ">", false);
    }
    if (length > 0) {
        // The mode applies only to the caller's buffer; the tags are strings made here and handed
        // over.
        result = net::NetWebServer_StreamBody(connection, data, length, mode, false);
    }
    if (endTag) {
        result = net::NetWebServer_StreamBody(connection, "</" + std::string(elementName) + ">\r\n",
                                              false);
    }
    return result;
}

// Must come last and only once: true marks the final piece of the body, where the earlier streamed
// pieces passed false.
net::NetSendResult EndActionResponse(net::NetWebConnection& connection,
                                     std::string_view actionName) {
    std::string tail = "</u:";
    tail += actionName;
    tail += "Response>\r\n   </s:Body>\r\n</s:Envelope>";
    return net::NetWebServer_StreamBody(connection, std::move(tail), true);
}

// Builds the whole HTTP answer itself rather than streaming it, so it can only be used while
// nothing has been sent for the request. The description is inserted without escaping and must not
// contain XML special characters.
net::NetSendResult SendFault(net::NetWebConnection& connection, const UpnpFault& fault) {
    std::string body =
        "<s:Envelope\r\n xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    body += std::to_string(fault.code);
    body += "</errorCode><errorDescription>";
    body += fault.description;
    body += "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    // The body is built first because its exact size in bytes goes into the header. ResponseHeader
    // begins with the line break that ends the status line.
    std::string header = "HTTP/1.1 500 Internal" + ResponseHeader() +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const net::NetSendResult sent = net::NetWebServer_SendRaw(connection, std::move(header), false);
    const net::NetSendResult rest = net::NetWebServer_SendRaw(connection, std::move(body), true);
    // As in BeginActionResponse, a failure of the first send is the one reported.
    return Continues(sent) ? rest : sent;
}

}  // namespace kivo::upnp
