#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/event_chain.h"
#include "server/net/http_packet.h"
#include "server/net/lifetime_monitor.h"
#include "server/net/web_client.h"
#include "server/net/web_server.h"
#include "server/upnp/gena.h"
#include "server/upnp/server_identity.h"
#include "server/upnp/soap_control.h"

// The UPnP device stack: the one MediaServer:1 root device of the process, with
// its identity, its description documents, the HTTP dispatcher of its web
// server, SSDP (ssdp.h), SOAP control (soap_control.h), GENA (gena.h) and the
// reaction to address changes (address_monitor.h).
//
// Lifetime: CreateDeviceStack builds the record on a chain that is not running
// yet and hands it to the chain, which owns it from then on. When the chain
// ends (NetChain::Stop from any thread, then Run returns on the chain thread),
// DestroyDeviceStack runs as the chain's destroy hook: the ssdp:byebye set goes
// out and every subscriber is released; the record itself is freed with the
// chain's other owned objects.
//
// Threading rules: everything runs on the chain thread, except what the
// accessors and the other headers say may be called from elsewhere (the web
// server's sends, the lifetime monitor's Add, the evented value setters,
// SetActionHandlers, NotifyInterfacesChanged). The identity values, the
// description and the port are written during creation only and are read
// without a lock afterwards.
namespace kivo::upnp {

inline constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
inline constexpr const char* kRegistryKey = "SOFTWARE\\Kivo\\Kivo Media Server";
inline constexpr const char* kUdnValueName = "UDN";
// The manufacturer's web address of the description comes from this value of
// kRegistryKey; without it the description carries kDefaultManufacturerUrl.
inline constexpr const char* kManufacturerUrlValueName = "ManufacturerURL";
inline constexpr const char* kDefaultManufacturerUrl = "http://www.kivo-media.example/";
inline constexpr size_t kUdnLength = 36;  // 8-4-4-4-12 hexadecimal digits

// Knobs that the server leaves at their defaults; tests shorten the waits.
struct DeviceStackOptions {
    // Length of one "second" of the stack's timers (M-SEARCH reply delays,
    // periodic announcements).
    std::chrono::milliseconds timerUnit{1000};
    // Silence between the start-up byebye set and the first alive messages.
    std::chrono::milliseconds startupSilence{2000};
    // Web client of the event notifications (connect retries and their delays).
    net::NetWebClientOptions webClient{};
    // Web server limits.
    net::NetWebServerOptions webServer{};
    // Builds the icon list of the description from the web server; empty:
    // the stack's builder, one entry per icon of kDeviceIcons.
    std::function<std::string(net::NetWebServer&)> makeIconList;
    // Millisecond tick count used for subscription expiry.
    std::function<uint64_t()> tickCountMs;
    // The manufacturer's web address; empty: read the registry setting.
    std::string manufacturerUrl;
    // Shortest time between two events of the moderated variables (gena.h).
    std::chrono::milliseconds eventModeration{2000};
};

// The device record: the state of the one device, grouped by the part of the
// stack that uses it, as the comments say.
struct DeviceStack : net::NetChainObject {
    DeviceStack() = default;
    ~DeviceStack() override;
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

    // Chain hooks: SsdpPreSelect, SsdpPostSelect, DestroyDeviceStack.
    void PreSelect(net::NetPollSet& set) override;
    void PostSelect(const net::NetPollSet& set) override;
    void OnChainDestroy() override;

    DeviceStackOptions options;
    net::NetChain* chain = nullptr;
    // Set by NotifyInterfacesChanged (any thread), consumed by SsdpPreSelect.
    std::atomic<int> interfacesChanged{0};
    int initialAnnouncementDone = 0;

    std::string udnText;  // "uuid:" + bare UDN
    std::string bareUdn;
    std::string serialNumber;
    std::string friendlyName;

    std::string description;  // built once at creation, read-only afterwards

    // SSDP (chain thread).
    int notifyInterval = 0;
    sockaddr_in ssdpSource{};
    std::array<char, 4096> ssdpReceiveBuffer{};
    std::vector<uint32_t> localAddresses;  // network order, at most 7
    std::vector<int> addressSockets;       // one sending socket per local address
    int ssdpSocket = -1;
    uint16_t webServerPort = 0;

    // GENA.
    std::mutex
        subscriberMutex;  // guards the lists, SEQs, references, sidCounter and the evented values
    uint32_t sidCounter = 0;
    std::list<std::shared_ptr<Subscriber>> connectionManagerSubscribers;  // newest first
    std::list<std::shared_ptr<Subscriber>> contentDirectorySubscribers;   // newest first
    // Current evented values, XML-escaped texts; empty until first set.
    std::string systemUpdateId;
    std::string sourceProtocolInfo;
    std::string sinkProtocolInfo;
    std::string currentConnectionIds;
    // Moderated events (gena.h): the source under subscriberMutex; the flag
    // from any thread; the time of the last one on the chain thread only.
    std::shared_ptr<const ModeratedSource> moderatedSource;
    std::atomic<bool> moderatedChanged{false};
    std::optional<uint64_t> lastModeratedEventMs;

    // SOAP action handlers installed by the content directory.
    std::mutex handlersMutex;  // guards handlers
    std::shared_ptr<const ActionHandlers> handlers;

    // Declared last so that they go first when the record is freed: their
    // queued sends may point into the description above.
    std::unique_ptr<net::NetLifetime> lifetime;
    std::unique_ptr<net::NetWebServer> webServer;
    std::unique_ptr<net::NetWebClient> webClient;
    bool destroyed = false;
};

// "Kivo Media Server (" + host name + ")", at most size - 1 bytes.
std::string MakeFriendlyName(std::string_view prefix, size_t size = 100);

// Reads the UDN stored as value UDN (the UUID and a NUL) of `keyPath` under
// HKEY_LOCAL_MACHINE, or makes a new random UUID and stores it. A stored value
// that is not a UUID in the 8-4-4-4-12 form (the 19 letters earlier versions
// stored, or anything damaged) is replaced once by a new UUID, which is kept
// from then on. The result never has the "uuid:" prefix.
std::string LoadOrCreateUdn(const std::string& keyPath = kRegistryKey);

// Creates the device on `chain` (which must not be running yet) and hands it to
// the chain. Ends the process with exit status 1 when SSDP cannot be set up.
// Port 0 picks a random port from 50000 to 64999.
DeviceStack* CreateDeviceStack(net::NetChain& chain, std::string_view friendlyName,
                               std::string_view udn, std::string_view serialNumber,
                               int notifyInterval, uint16_t port, DeviceStackOptions options = {});

// The stack's request handler for every request that no virtual directory
// claims (chain thread).
void DispatchDeviceRequest(DeviceStack& stack, net::NetWebConnection& connection,
                           const net::HttpPacket& request, std::string_view body);

// The chain's destroy hook: byebye set, subscribers and sockets released.
void DestroyDeviceStack(DeviceStack& stack);

// Accessors for the rest of the server.
net::NetWebServer& GetWebServer(DeviceStack& stack);
uint16_t GetWebServerPort(const DeviceStack& stack);

// Installs the action handlers of both services (any thread). Requests that
// arrive before any are installed get fault 501.
void SetActionHandlers(DeviceStack& stack, ActionHandlers handlers);

// The machine's addresses changed: the next pass of the chain re-opens the SSDP
// sockets and sends the alive set. Any thread.
void NotifyInterfacesChanged(DeviceStack& stack);

}  // namespace kivo::upnp
