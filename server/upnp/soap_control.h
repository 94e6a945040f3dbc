#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "server/net/http_packet.h"
#include "server/net/web_server.h"
#include "server/upnp/upnp_faults.h"

// SOAP control of the device's two services: the control requests are taken
// apart here and handed to the content directory's action handlers with plain
// values; every answer a control request gets is written by the operations
// below.
//
// Threading rules: DispatchControlRequest and the handler calls run on the
// chain thread. The response operations may be called from any thread (the
// query worker answers Browse); each send takes the connection's own lock, so
// the pieces of one answer sent from one thread arrive in order. A handler that
// answers later keeps the connection alive with connection.Ref().
namespace kivo::upnp {

struct DeviceStack;

inline constexpr const char* kContentDirectoryServiceType =
    "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr const char* kConnectionManagerServiceType =
    "urn:schemas-upnp-org:service:ConnectionManager:1";

// The action handlers of both services, installed by the content directory
// (SetActionHandlers in device_stack.h). Argument texts are XML-unescaped and
// valid only during the call; a handler that keeps one copies it. Each handler
// answers through exactly one of the response operations below, at once or
// later from another thread. An empty handler makes the action answer
// kActionFailed.
struct ActionHandlers {
    std::function<void(net::NetWebConnection& connection, std::string_view objectId,
                       std::string_view browseFlag, std::string_view filter, uint32_t startingIndex,
                       uint32_t requestedCount, std::string_view sortCriteria)>
        UpnpContentDirectory_Browse;
    std::function<void(net::NetWebConnection& connection, std::string_view containerId,
                       std::string_view searchCriteria, std::string_view filter,
                       uint32_t startingIndex, uint32_t requestedCount,
                       std::string_view sortCriteria)>
        UpnpContentDirectory_Search;
    std::function<void(net::NetWebConnection& connection)> UpnpContentDirectory_GetSortCapabilities;
    std::function<void(net::NetWebConnection& connection)> UpnpContentDirectory_GetSystemUpdateID;
    std::function<void(net::NetWebConnection& connection)>
        UpnpContentDirectory_GetSearchCapabilities;
    std::function<void(net::NetWebConnection& connection, int32_t connectionId)>
        UpnpConnectionManager_GetCurrentConnectionInfo;
    std::function<void(net::NetWebConnection& connection)> UpnpConnectionManager_GetProtocolInfo;
    std::function<void(net::NetWebConnection& connection)>
        UpnpConnectionManager_GetCurrentConnectionIDs;
};

// Handles a POST to one of the two control URLs; an action the service does
// not offer gets kInvalidAction. Returns false (nothing sent) for
// any other target; the caller answers 404.
bool DispatchControlRequest(DeviceStack& stack, net::NetWebConnection& connection,
                            const net::HttpPacket& request, std::string_view body);

// Whole answers of the small actions; the texts are XML-escaped here.
net::NetSendResult RespondGetSortCapabilities(net::NetWebConnection& connection,
                                              std::string_view sortCaps);
net::NetSendResult RespondGetSystemUpdateID(net::NetWebConnection& connection, uint32_t id);
net::NetSendResult RespondGetSearchCapabilities(net::NetWebConnection& connection,
                                                std::string_view searchCaps);
net::NetSendResult RespondGetProtocolInfo(net::NetWebConnection& connection,
                                          std::string_view source, std::string_view sink);
net::NetSendResult RespondGetCurrentConnectionIDs(net::NetWebConnection& connection,
                                                  std::string_view ids);

// The whole response envelope around `innerXml` (sent as it is), chunked for an
// HTTP/1.1 request. The body is also written to standard output.
net::NetSendResult SendActionResponse(net::NetWebConnection& connection,
                                      std::string_view serviceType, std::string_view actionName,
                                      std::string_view innerXml);

// A streamed response: Begin once, any number of arguments or argument pieces,
// End once. The data of SendActionArgument is sent as it is (the caller
// escapes it); `mode` says whether it must be copied when it has to wait.
net::NetSendResult BeginActionResponse(net::NetWebConnection& connection,
                                       std::string_view actionName, std::string_view serviceType);
net::NetSendResult SendActionArgument(net::NetWebConnection& connection,
                                      std::string_view elementName, const char* data, size_t length,
                                      net::NetBufferMode mode, bool startTag, bool endTag);
net::NetSendResult EndActionResponse(net::NetWebConnection& connection,
                                     std::string_view actionName);

// The 500 fault answer of `fault` (its description is not escaped), with the
// header lines of every control answer and its Content-Length.
net::NetSendResult SendFault(net::NetWebConnection& connection, const UpnpFault& fault);

}  // namespace kivo::upnp
