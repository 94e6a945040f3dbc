#include "server/http/virtual_directory.h"

#include <atomic>
#include <cstdio>

#include "server/net/text_codec.h"

namespace kivo::http {
namespace {

// Identity of the unique suffix: a number that differs between the
// directories of one process. A counter (rather than the object's address)
// keeps the URLs the same from one run to the next, so a renderer that kept
// a URL can still play it after the server restarted.
std::atomic<uint32_t> nextIdentity{1};

void AppendDottedAddress(std::string& out, Ipv4Address address) {
    // Network order: the first byte in memory is the most significant one.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    out.append(text, static_cast<size_t>(n));
}

// The bytes a path segment holds as they are (RFC 3986 pchar): letters,
// digits, "-._~", the sub-delimiters "!$&'()*+,;=", ":" and "@".
bool StaysInSegment(unsigned char byte) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(byte)) !=
           std::string_view::npos;
}

}  // namespace

std::string EscapeUrlText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (!StaysInSegment(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string BuildMediaUrl(std::string_view scheme, std::string_view directoryName,
                          std::string_view title, std::string_view creator, int32_t key,
                          std::string_view extension, Ipv4Address address, uint16_t port) {
    std::string url;
    url.reserve(155 + directoryName.size() + 3 * (title.size() + creator.size()) +
                extension.size());
    url.append(scheme);
    url += "://";
    AppendDottedAddress(url, address);
    url += ':';
    url += std::to_string(port);
    url += '/';
    url.append(directoryName);
    url += '/';
    url += std::to_string(key);
    url += '/';
    if (!creator.empty()) {
        url += EscapeUrlText(creator);
        url += "%20-%20";
    }
    url += EscapeUrlText(title);
    // "<>" is what the stored metadata line holds for a name without an
    // extension: such a file's URL ends with its title, never with the
    // characters "<" and ">", which are not allowed in a URL.
    if (extension == "<>") {
        return url;
    }
    url += '.';
    url += EscapeUrlText(extension.substr(!extension.empty() && extension.front() == '.' ? 1 : 0));
    return url;
}

std::optional<int32_t> ReadKeyFromTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    size_t second = target.find('/', 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    // A client may send any byte of the segment %-escaped.
    const std::string text = net::NetHttpUnescape(target.substr(1, second - 1));
    int32_t key = 0;
    // An empty key would read as 0 (the root container): refuse it outright.
    if (text.empty() || !net::NetParseInt32(text, key)) {
        return std::nullopt;
    }
    return key;
}

VirtualDirectory::VirtualDirectory(net::NetWebServer& server)
    : server_(server), entry_(std::make_shared<Entry>()), port_(server.Port()) {}

VirtualDirectory::~VirtualDirectory() {
    Detach();
}

std::string VirtualDirectory::BuildMediaUrl(std::string_view title, std::string_view creator,
                                            int32_t key, std::string_view extension,
                                            Ipv4Address address) const {
    return http::BuildMediaUrl(Scheme(), name_, title, creator, key, extension, address, port_);
}

bool VirtualDirectory::Register(std::string_view baseName, bool unique) {
    std::string name(baseName.substr(0, kMaxDirectoryNameLength));
    if (unique) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%x", nextIdentity.fetch_add(1));
        name += suffix;
    }
    name_ = name.substr(0, kMaxDirectoryNameLength);
    {
        std::lock_guard lock(entry_->mutex);
        entry_->directory = this;
    }
    return net::NetWebServer_RegisterVirtualDirectory(
        server_, name_,
        [entry = entry_](net::NetWebConnection& connection, const net::HttpPacket& request,
                         std::string_view body, bool done) {
            std::lock_guard lock(entry->mutex);  // held while the handler runs
            if (entry->directory == nullptr) {
                // The directory is gone; nobody can answer this request.
                net::NetWebServer_Disconnect(connection);
                return;
            }
            entry->directory->HandleRequest(connection, request, body, done);
        });
}

void VirtualDirectory::Detach() {
    std::lock_guard lock(entry_->mutex);
    entry_->directory = nullptr;
}

void VirtualDirectory::InstallConnectionCallbacks(net::NetWebConnection& connection) {
    connection.SetDisconnect([entry = entry_](net::NetWebConnection& c) {
        std::lock_guard lock(entry->mutex);
        if (entry->directory != nullptr) {
            entry->directory->EndStream(c);
        }
    });
}

std::function<void()> VirtualDirectory::Redispatcher(net::NetWebConnection& connection,
                                                     const net::HttpPacket& request) {
    net::NetChain* chain = &server_.Chain();
    return [chain, entry = entry_, connection = connection.Ref(), request]() {
        chain->Post([entry, connection, request] {
            std::lock_guard lock(entry->mutex);
            if (entry->directory == nullptr) {
                net::NetWebServer_Disconnect(*connection);
                return;
            }
            if (connection->Open())
                entry->directory->HandleWaitedRequest(*connection, request);
        });
    };
}

}  // namespace kivo::http
