#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/contentdirectory/didl_lite.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/net/http_packet.h"
#include "server/net/web_server.h"

// The HTTP virtual directories of the media server: the shared base of the
// HttpItems, HttpContainer and IconItems directories and their media URLs.
//
// A directory registers itself with the web server under its name; the web
// server then hands it every request whose first path segment is that name,
// with the name removed from the target ("/417/Artist%20-%20Title.mp3").
//
// Threading rules:
// - Name, Port, Scheme, BuildMediaUrl and MakeResources read only what is
//   fixed at construction: any thread (MakeResources runs on the query worker).
// - HandleRequest and EndStream are called by the web server
//   on the chain thread.
// - Destroy a directory on any thread: the destructor first detaches it from
//   the web server (waiting for a callback that is running), so a request that
//   arrives later is dropped (its connection is closed by the web server).
namespace kivo::http {

using contentdirectory::Ipv4Address;
using contentdirectory::ResourceDescription;

// The Server line of the media directories' answers, "\r\n" included: they
// name the product alone, unlike the device stack's SERVER lines.
inline constexpr std::string_view kServerLine = "\r\nServer: Kivo / MediaServer";

inline constexpr std::string_view kHttpItemsName = "HttpItems";
inline constexpr std::string_view kHttpContainerName = "HttpContainer";
inline constexpr std::string_view kIconItemsName = "IconItems";
// Longest registered name.
inline constexpr std::size_t kMaxDirectoryNameLength = 23;

// The fixed error answers of every directory.
inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 File Not Found or File is Locked\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kNotSupportedAnswer =
    "HTTP/1.1 400 Not Supported\r\nContent-Length: 0\r\n\r\n";

// Escapes a title, creator or extension for the file part of a media URL:
// every byte a path segment cannot hold as it is ("%", "/", "?", "#", blanks,
// control and 8-bit bytes, quotes, brackets...) becomes "%" and two
// upper-case hexadecimal digits; letters, digits, "-._~!$&'()*+,;=:@" stay.
// net::NetHttpUnescape reads the text back.
std::string EscapeUrlText(std::string_view text);

// "scheme://a.b.c.d:port/name/key/Creator%20-%20Title.ext" (the creator part
// and its " - " only when the creator is not empty; the extension with or
// without its leading "."). The address is in network byte order.
std::string BuildMediaUrl(std::string_view scheme, std::string_view directoryName,
                          std::string_view title, std::string_view creator, int32_t key,
                          std::string_view extension, Ipv4Address address, uint16_t port);

// The catalog key of a target "/key/anything": the text between the first
// and the second "/", %-escapes decoded, a whole signed decimal number.
// Nothing without a second "/" or when the text is not such a number.
std::optional<int32_t> ReadKeyFromTarget(std::string_view target);

class VirtualDirectory : public contentdirectory::ResourceProducer {
  public:
    ~VirtualDirectory() override;
    VirtualDirectory(const VirtualDirectory&) = delete;
    VirtualDirectory& operator=(const VirtualDirectory&) = delete;

    // The registered name ("HttpItems_1f" or "IconItems"); empty until Register.
    const std::string& Name() const { return name_; }
    uint16_t Port() const { return port_; }
    virtual std::string_view Scheme() const { return "http"; }

    // The media URL of a catalog object in this directory (see the free function).
    std::string BuildMediaUrl(std::string_view title, std::string_view creator, int32_t key,
                              std::string_view extension, Ipv4Address address) const;

    // One request (or a further piece of its body, `done` false until the
    // body is complete) routed to this directory. Chain thread.
    virtual void HandleRequest(net::NetWebConnection& connection, const net::HttpPacket& request,
                               std::string_view body, bool done) = 0;
    // The connection is gone.
    virtual void EndStream(net::NetWebConnection& connection) { (void)connection; }
    // A request whose answer had to wait (see Redispatcher), handed over
    // again; its body, if any, is gone. Chain thread.
    virtual void HandleWaitedRequest(net::NetWebConnection& connection,
                                     const net::HttpPacket& request) {
        HandleRequest(connection, request, {}, true);
    }

  protected:
    // Reads the web server's port. The most derived constructor calls Register
    // as its last step, once the object can take requests.
    explicit VirtualDirectory(net::NetWebServer& server);

    // Registers "baseName" (or "baseName_<hex identity>" when unique) with the
    // web server. False when the web server already has that name.
    bool Register(std::string_view baseName, bool unique);

    // Stops routing requests and callbacks to this object; waits for one that
    // runs now. Every final class calls it first in its destructor.
    void Detach();

    // Disconnect calls EndStream through the detachable entry. Chain thread
    // (inside HandleRequest).
    void InstallConnectionCallbacks(net::NetWebConnection& connection);

    // For a request whose answer waits for work on another thread: a
    // function that has the chain thread hand the request to
    // HandleWaitedRequest, through the detachable entry (nothing once the
    // directory is detached or the chain has ended). Made on the chain thread
    // inside HandleRequest; it may be called on any thread, at most once,
    // while the web server's chain object exists.
    std::function<void()> Redispatcher(net::NetWebConnection& connection,
                                       const net::HttpPacket& request);

    net::NetWebServer& server_;

  private:
    // What the web server's callbacks hold: the directory, cleared by Detach.
    struct Entry {
        // Guards directory. Held while the directory's handler runs, so that
        // Detach (in the destructor) waits for a request in hand and no
        // handler runs into a half-destroyed directory. Recursive, so that a
        // hook reached again on the same thread while it is held (a handler's
        // call that ends in another hook of the directory) cannot deadlock.
        // Under it a handler takes the connection's lock (its sends) and its
        // own directory's locks; never the other way round.
        std::recursive_mutex mutex;
        VirtualDirectory* directory = nullptr;
    };
    std::shared_ptr<Entry> entry_;
    std::string name_;
    uint16_t port_ = 0;
};

}  // namespace kivo::http
