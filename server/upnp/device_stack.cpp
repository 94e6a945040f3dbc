/*
 * Builds the device record on a network chain, answers the HTTP requests that its web server
 * passes on, and takes the record down again. Creation settles options and identity first, then
 * SSDP, the web server and the description text, which needs the server for its icons; the chain
 * then becomes the owner. Complete requests go through one dispatcher, which serves the
 * description documents itself and leaves control and subscription requests to the SOAP and GENA
 * code. Teardown can be started by the chain or by the destructor, and a flag makes the second
 * attempt do nothing.
 */
#include "server/upnp/device_stack.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/trace.h"
#include "server/upnp/descriptions.h"
#include "server/upnp/gena.h"
#include "server/upnp/ssdp.h"

namespace kivo::upnp {
namespace {

// The extra header lines of the description's answers.
const std::string& DescriptionHeader() {
    // Formed on the first call and kept. C++ runs the initialization of a local static once, even
    // when several threads arrive together.
    static const std::string header =
        "\r\nCONTENT-TYPE:  " + std::string(kXmlContentType) + DocumentServerLine();
    return header;
}
constexpr std::string_view kContentDirectoryScpdPath = "/MediaServer_ContentDirectory/scpd.xml";
constexpr std::string_view kConnectionManagerScpdPath = "/MediaServer_ConnectionManager/scpd.xml";

// Same length and the same bytes after the first character.
bool PathMatches(std::string_view target, std::string_view path) {
    // The size test has to come first: substr(1) throws on an empty target. For the path "/"
    // nothing is left to compare, so a target of one character matches whatever it is.
    return target.size() == path.size() && target.substr(1) == path.substr(1);
}

void SendErrorAnswer(net::NetWebConnection& connection, int code, const char* text) {
    // The zero length tells the client that the answer ends at the blank line, so it does not wait
    // for a body.
    std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + text + DocumentServerLine() +
                         "\r\nContent-Length: 0\r\n\r\n";
    net::NetWebServer_SendRaw(connection, std::move(answer), true);
}

std::string ReadManufacturerUrl() {
    std::optional<std::string> stored = platform::RegistryReadValue(
        platform::Hive::LocalMachine, kRegistryKey, kManufacturerUrlValueName);
    if (stored) {
        // Cuts at the first NUL. Without one, find returns npos and substr keeps the whole text.
        // An empty result counts as no setting and leads to the default.
        std::string url = stored->substr(0, stored->find('\0'));
        if (!url.empty()) {
            return url;
        }
    }
    return kDefaultManufacturerUrl;
}

}  // namespace

DeviceStack::~DeviceStack() {
    // A stack that was never handed to a running chain still says goodbye.
    if (!destroyed) {
        DestroyDeviceStack(*this);
    }
}

void DeviceStack::PreSelect(net::NetPollSet& set) {
    SsdpPreSelect(*this, set);
    // GENA adds no sockets here: its pass sends a moderated event that is due, or shortens the
    // wait until it is.
    GenaPreSelect(*this, set);
}

void DeviceStack::PostSelect(const net::NetPollSet& set) {
    SsdpPostSelect(*this, set);
}

void DeviceStack::OnChainDestroy() {
    DestroyDeviceStack(*this);
}

// The size counts a terminating NUL, as for a C buffer. With size 20 the room is 19: a 17-letter
// prefix and " (" fill it, and the host name and ")" add nothing.
std::string MakeFriendlyName(std::string_view prefix, size_t size) {
    if (size == 0) {
        return {};
    }
    const size_t room = size - 1;
    std::string name(prefix.substr(0, room));
    // gethostname may fill only 63 of the 64 zeroed bytes, so a name that is cut off still ends in
    // a NUL.
    char host[64] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    for (std::string_view piece :
         {std::string_view(" ("), std::string_view(host), std::string_view(")")}) {
        // The name is never longer than room, so the subtraction cannot wrap around; once the room
        // is used up, the remaining pieces are cut to nothing.
        name.append(piece.substr(0, room - name.size()));
    }
    return name;
}

std::string LoadOrCreateUdn(const std::string& keyPath) {
    using platform::Hive;
    std::optional<std::string> stored =
        platform::RegistryReadValue(Hive::LocalMachine, keyPath, kUdnValueName);
    if (stored) {
        // The NUL that the write below appends must go before the check, which expects the bare
        // UUID text.
        std::string udn = stored->substr(0, stored->find('\0'));
        if (IsStandardUuid(udn)) {
            return udn;
        }
    }
    std::string udn = NewRandomUuid();
    // Without a writable registry the device simply gets a new UDN next time.
    platform::RegistryWriteValue(Hive::LocalMachine, keyPath, kUdnValueName,
                                 udn + std::string(1, '\0'));
    return udn;
}

DeviceStack* CreateDeviceStack(net::NetChain& chain, std::string_view friendlyName,
                               std::string_view udn, std::string_view serialNumber,
                               int notifyInterval, uint16_t port, DeviceStackOptions options) {
    auto stack = std::make_unique<DeviceStack>();
    DeviceStack& s = *stack;
    srand(static_cast<unsigned>(platform::TickCountMs()));
    // Later code calls this function without testing it, and calling an empty std::function
    // throws.
    if (!options.tickCountMs) {
        options.tickCountMs = platform::TickCountMs;
    }
    if (options.manufacturerUrl.empty()) {
        options.manufacturerUrl = ReadManufacturerUrl();
    }
    // The parameter is moved from here on, so the rest of the set-up reads the settings through
    // s.options.
    s.options = std::move(options);
    s.chain = &chain;

    SetUpSsdp(s, notifyInterval);
    s.initialAnnouncementDone = 0;

    // Without a UDN both texts stay empty, rather than one of them holding a lone "uuid:" prefix.
    if (!udn.empty()) {
        s.udnText = "uuid:" + std::string(udn);
        s.bareUdn = std::string(udn);
    }
    s.serialNumber = std::string(serialNumber);
    s.friendlyName = std::string(friendlyName);

    // The callbacks keep this plain pointer. It stays valid when the unique_ptr moves to the chain
    // below, because the record itself does not change its address.
    DeviceStack* raw = &s;
    s.webServer = net::NetWebServer::Create(
        chain, port,
        [raw](net::NetWebConnection& connection) {
            connection.SetReceive([raw](net::NetWebConnection& c, const net::HttpPacket& request,
                                        std::string_view body, bool done) {
                // Calls made before the request is complete are passed over.
                if (done) {
                    DispatchDeviceRequest(*raw, c, request, body);
                }
            });
        },
        s.options.webServer);
    // The next step dereferences webServer, so this relies on FailNetworkSetUp not returning.
    if (!s.webServer) {
        FailNetworkSetUp("Could not start the device web server\n");
    }
    // Read back from the server because the caller may have asked for port 0.
    s.webServerPort = s.webServer->Port();

    std::string iconList =
        s.options.makeIconList ? s.options.makeIconList(*s.webServer) : BuildIconList();
    s.description = BuildDeviceDescription(iconList, s.friendlyName, s.options.manufacturerUrl,
                                           s.serialNumber, s.bareUdn);

    s.lifetime = std::make_unique<net::NetLifetime>(chain, s.options.timerUnit);
    // Leaves stack null; from here on the record is reached through raw.
    chain.AddOwned(std::move(stack));
    raw->webClient = std::make_unique<net::NetWebClient>(chain, 5, raw->options.webClient);
    return raw;
}

void DispatchDeviceRequest(DeviceStack& stack, net::NetWebConnection& connection,
                           const net::HttpPacket& request, std::string_view body) {
    const std::string& target = request.target;
    const std::string& method = request.method;
    // Tested before the method, so HEAD, GET and POST get the same 404. It is a plain prefix test:
    // "/website" is caught as well.
    if (target.compare(0, 4, "/web") == 0) {
        net::NetWebServer_SendRaw(connection,
                                  "HTTP/1.1 404 File Not Found\r\nContent-Length: 0\r\n\r\n", true);
        return;
    }
    bool root = PathMatches(target, "/");
    bool contentDirectory = PathMatches(target, kContentDirectoryScpdPath);
    bool connectionManager = PathMatches(target, kConnectionManagerScpdPath);
    if (method == "HEAD") {
        if (root || contentDirectory || connectionManager) {
            net::NetWebServer_StreamHeader(connection, 200, "OK", DescriptionHeader());
            // A HEAD answer carries no body; the empty last piece only ends the stream.
            net::NetWebServer_StreamBody(connection, nullptr, 0, net::NetBufferMode::kStatic, true);
        } else {
            SendErrorAnswer(connection, 404, "File Not Found");
        }
    } else if (method == "GET") {
        if (root) {
            net::NetWebServer_StreamHeader(connection, 200, "OK", DescriptionHeader());
            // The server gets a pointer into the stack's own text, so the description must not
            // change while a send may be queued.
            net::NetWebServer_StreamBody(connection, stack.description.data(),
                                         stack.description.size(), net::NetBufferMode::kStatic,
                                         true);
        } else if (contentDirectory || connectionManager) {
            std::string_view stored =
                contentDirectory ? ContentDirectoryScpdResponse() : ConnectionManagerScpdResponse();
            // These texts already contain status line and headers, so they go out raw, without
            // StreamHeader.
            net::NetWebServer_SendRaw(connection, stored.data(), stored.size(),
                                      net::NetBufferMode::kStatic, true);
        } else {
            SendErrorAnswer(connection, 404, "File Not Found");
        }
    } else if (method == "POST") {
        if (!DispatchControlRequest(stack, connection, request, body)) {
            SendErrorAnswer(connection, 404, "File Not Found");
        }
    } else if (method == "SUBSCRIBE") {
        HandleSubscribe(stack, connection, request);
    } else if (method == "UNSUBSCRIBE") {
        HandleUnsubscribe(stack, connection, request);
    } else {
        SendErrorAnswer(connection, 400, "Bad Request");
    }
}

void DestroyDeviceStack(DeviceStack& stack) {
    if (stack.destroyed) {
        return;
    }
    // Set before the work starts, so that the destructor's later call returns at once.
    stack.destroyed = true;
    // Must come before CloseSsdpSockets, as the farewell needs the sockets.
    SendByebyeSet(stack);
    // Requests still queued in the web client report "no response" while the
    // subscribers they point to still exist.
    // Setters on other threads reach the client under the subscriber lock.
    std::unique_ptr<net::NetWebClient> client;
    {
        std::lock_guard lock(stack.subscriberMutex);
        client = std::move(stack.webClient);
    }
    // Destroyed outside the lock: the reports of its queued requests end in OnEventDelivered,
    // which takes the same non-recursive mutex and would deadlock.
    client.reset();
    ReleaseAllSubscribers(stack);
    CloseSsdpSockets(stack);
    stack.localAddresses.clear();
    std::lock_guard lock(stack.subscriberMutex);
    stack.systemUpdateId.clear();
    stack.sourceProtocolInfo.clear();
    stack.sinkProtocolInfo.clear();
    stack.currentConnectionIds.clear();
    stack.moderatedSource.reset();
}

net::NetWebServer& GetWebServer(DeviceStack& stack) {
    return *stack.webServer;
}

uint16_t GetWebServerPort(const DeviceStack& stack) {
    return stack.webServerPort;
}

void SetActionHandlers(DeviceStack& stack, ActionHandlers handlers) {
    // The new set is built before locking, and the pointer is swapped as a whole. Code that copied
    // the earlier shared_ptr keeps a complete set until it is done.
    auto shared = std::make_shared<const ActionHandlers>(std::move(handlers));
    std::lock_guard lock(stack.handlersMutex);
    stack.handlers = std::move(shared);
}

void NotifyInterfacesChanged(DeviceStack& stack) {
    // The flag goes first, so that the pass woken by Unblock finds it set. Several calls before
    // that pass merge into one.
    stack.interfacesChanged.store(1);
    stack.chain->Unblock();
}

}  // namespace kivo::upnp
