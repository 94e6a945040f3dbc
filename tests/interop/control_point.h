#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A UPnP AV control point made of GUPnP and GUPnP-AV, an implementation
// independent of the server's: SSDP discovery, description parsing, SOAP
// actions through GUPnP's service proxy, DIDL-Lite through GUPnP-AV's parser,
// GENA subscriptions and plain HTTP through libsoup.
//
// Thread: everything runs on the thread that created the ControlPoint, on the
// default GLib main context; waits iterate that context with a time limit.
namespace kivo::test {

// Every warning and critical GLib, GUPnP, GSSDP, GUPnP-AV or libxml2 emits in
// this process from Install() on (they are interop faults of the peer, unless
// the test provoked them).
class Complaints {
  public:
    static void Install();
    static std::vector<std::string> Take();
};

// GIO modules loaded on the way (proxy resolver, settings) may open the
// session bus, and GLib ends the process with SIGTERM when that connection
// closes, as the test's private bus does at the end. Call once the session
// bus address points at the test's bus.
void KeepRunningWhenSessionBusCloses();

// Iterates the default main context until `done` or until `limit` passed.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct DidlResource {
    std::string uri;
    std::string protocolInfo;  // as GUPnP-AV re-forms it; empty when it could not parse it
    std::string mimeType;
    std::string dlnaProfile;  // DLNA.ORG_PN as GUPnP-AV read it
    bool byteSeek = false;    // DLNA.ORG_OP names byte ranges
    unsigned dlnaFlags = 0;   // DLNA.ORG_FLAGS, GUPnPDLNAFlags bits
    long long size = -1;
    // The stream values as GUPnP-AV reads them; -1 when absent.
    long duration = -1;  // seconds
    int width = -1;
    int height = -1;
    int bitrate = -1;  // bytes per second, as the attribute carries it
    int audioChannels = -1;
    int sampleFrequency = -1;
};

struct DidlObject {
    bool container = false;
    std::string id;
    std::string parentId;
    std::string refId;
    std::string title;
    std::string upnpClass;
    std::string creator;
    std::string album;
    std::string date;  // dc:date
    bool restricted = false;
    int childCount = -1;  // containers; -1 when absent
    std::vector<DidlResource> resources;
    std::string albumArt;         // upnp:albumArtURI as GUPnP-AV reads it; empty when absent
    std::string albumArtProfile;  // its dlna:profileID, read in the DLNA namespace
};

// A protocolInfo text as GUPnP-AV reads it (the resource fields other than
// the URI and size); nothing when it cannot.
std::optional<DidlResource> ParseProtocolInfo(const std::string& protocolInfo);

// GUPnP-AV's own check whether a renderer that lists `sink` can play a
// resource with the protocolInfo `source`; `error` gets the parse error of
// either text.
bool ProtocolInfoCompatible(const std::string& source, const std::string& sink, std::string* error);

// Parses a DIDL-Lite document with GUPnPDIDLLiteParser. `error` gets the
// parser's error, or a strict libxml2 well-formedness error that the
// parser's recovering read would have passed over.
std::vector<DidlObject> ParseDidl(const std::string& xml, std::string* error);

struct BrowseAnswer {
    std::string error;  // empty on success
    std::string result;
    unsigned numberReturned = 0;
    unsigned totalMatches = 0;
    unsigned updateId = 0;
};

struct HttpAnswer {
    std::string error;  // transport error; empty when an answer came
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class ControlPoint {
  public:
    // A context on the interface `iface` (its IPv4 address), searching for
    // MediaServer:1 root devices. Throws std::runtime_error when it cannot.
    explicit ControlPoint(const std::string& iface);
    ~ControlPoint();
    ControlPoint(const ControlPoint&) = delete;
    ControlPoint& operator=(const ControlPoint&) = delete;

    // Waits until a MediaServer whose friendly name starts with `namePrefix`
    // has been found and its two services resolved.
    bool WaitForServer(const std::string& namePrefix, std::chrono::milliseconds limit);

    std::string FriendlyName() const;
    std::string ModelName() const;
    std::string Udn() const;
    std::string DeviceType() const;
    std::string Location() const;  // the description URL from SSDP
    // The serviceId the description gives a service.
    std::string ServiceId(bool contentDirectory) const;

    struct Icon {
        std::string url;  // as GUPnP resolves it against the description's URL
        std::string mimeType;
        int width = 0;
        int height = 0;
        int depth = 0;
    };
    // The icon GUPnP picks for a wanted MIME type (empty: any) and size
    // (-1: any), the nearest bigger one; nothing when the device has none.
    std::optional<Icon> FindIcon(const std::string& mimeType, int width, bool preferBigger) const;

    // The action names of a service's description (GUPnP's introspection),
    // or the error text in `error`.
    std::vector<std::string> ActionNames(bool contentDirectory, std::string* error);

    BrowseAnswer Browse(const std::string& objectId, const std::string& flag, unsigned start,
                        unsigned count, const std::string& filter = "*");
    // The Search action; the answer carries the same four values as Browse's.
    BrowseAnswer Search(const std::string& containerId, const std::string& criteria, unsigned start,
                        unsigned count, const std::string& sort = "",
                        const std::string& filter = "*");
    // An action without arguments that answers one text (GetSearchCapabilities
    // with "SearchCaps"); the error text in `error`.
    std::string TextAction(const std::string& action, const std::string& argument,
                           std::string* error);

    // The Source of ConnectionManager's GetProtocolInfo, or the error in `error`.
    std::string GetProtocolInfoSource(std::string* error);
    // ContentDirectory's GetSystemUpdateID, or the error in `error`.
    unsigned GetSystemUpdateID(std::string* error);

    // Subscribes to both services with notifications for their evented
    // variables; Events() holds the last value of each variable received,
    // SubscriptionErrors() every subscription-lost message.
    void SubscribeBoth();
    const std::map<std::string, std::string>& Events() const;
    const std::vector<std::string>& SubscriptionErrors() const;
    // Event messages GUPnP accepted, by service type (before it looks at the
    // variables).
    const std::map<std::string, int>& RawNotifications() const;

    // A GET with extra request headers, through libsoup.
    static HttpAnswer Get(const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::test
