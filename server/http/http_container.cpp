/*
 * Serves catalog folders as M3U playlists and describes those playlists as resources.
 * HandleRequest reads the key from the target, BuildPlaylist queries the folder and its children
 * and returns the text, and an empty text becomes the not-found answer. Entry URLs are built from
 * the scheme, name and port copied from the items directory at construction, combined with the
 * local address the request arrived on.
 */
#include "server/http/http_container.h"

#include <cstdint>

#include "server/contentdirectory/item_resources.h"
#include "server/net/text_codec.h"

namespace kivo::http {
namespace {

bool IsPlaylistClass(int32_t cls) {
    return cls == catalog::kClassFolder || cls == catalog::kClassPlaylistContainer;
}

// The leading decimal digits of a folder's stored child count; 0 when it
// does not start with a digit.
uint64_t StoredChildCount(std::string_view text) {
    uint64_t count = 0;
    for (char c : text) {
        // The bound is tested before each multiplication, so the count stays below 2^36 and cannot
        // overflow. Text after the digits is ignored: "12abc" gives 12.
        if (c < '0' || c > '9' || count > UINT32_MAX) {
            break;
        }
        count = count * 10 + static_cast<uint64_t>(c - '0');
    }
    return count;
}

// A text of an #EXTINF line: a control character (a CR LF above all) would
// start a line of its own, which a player takes for an entry of the list.
std::string PlaylistText(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned cast matters where char is signed: bytes of 0x80 and up in UTF-8 text would
        // otherwise compare as negative and be blanked.
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return text;
}

}  // namespace

HttpContainer::HttpContainer(net::NetWebServer& server, catalog::CatalogStore& catalog,
                             const VirtualDirectory& items)
    : VirtualDirectory(server),
      catalog_(catalog),
      itemsScheme_(items.Scheme()),
      itemsName_(items.Name()),
      itemsPort_(items.Port()) {
    Register(kHttpContainerName, true);
}

// Detaches here rather than leaving it to the base destructor, because by then the HandleRequest
// override and the members it reads are already gone.
HttpContainer::~HttpContainer() {
    Detach();
}

std::vector<ResourceDescription> HttpContainer::MakeResources(
    const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const {
    std::vector<ResourceDescription> resources;
    if (!IsPlaylistClass(row.Class)) {
        return resources;
    }
    std::string title = net::NetXmlUnescape(row.Title);
    for (Ipv4Address address : addresses) {
        ResourceDescription res;
        res.ProtocolInfo = std::string(kPlaylistProtocolInfo);
        res.Link = BuildMediaUrl(title, "", row.Key, ".m3u", address);
        resources.push_back(std::move(res));
    }
    return resources;
}

std::string HttpContainer::BuildPlaylist(int32_t key, Ipv4Address address) {
    std::unique_ptr<catalog::CatalogRowSet> folder = catalog_.SelectByKey(key);
    if (!folder || folder->AtEnd() || !IsPlaylistClass(folder->Row().Class)) {
        return {};
    }
    // Read before Close, as the limit comes from the folder's current row.
    uint64_t limit = StoredChildCount(folder->Row().Deserialization);
    folder->Close();

    std::string text = "#EXTM3U\r\n";
    std::unique_ptr<catalog::CatalogRowSet> children =
        catalog_.SelectChildren(key, catalog::AddSortKey(0, catalog::SortColumn::Key, false));
    uint64_t written = 0;
    // Only written items count towards the limit; skipped subfolders do not. With a limit of 2 and
    // the rows folder, item, item, item, the first two items are listed.
    while (children && !children->AtEnd() && written < limit) {
        children->Normalize();
        const catalog::CatalogRow& row = children->Row();
        if (catalog::IsItemClass(row.Class)) {
            catalog::StoredMetadataLine meta = catalog::ReadStoredMetadataLine(row.Deserialization);
            // Any negative stored duration is written as -1, the usual #EXTINF value for an
            // unknown length.
            int32_t playTime = meta.duration < 0 ? -1 : meta.duration;
            std::string title = net::NetXmlUnescape(row.Title);
            std::string creator = net::NetXmlUnescape(row.Creator);
            std::string extension = net::NetXmlUnescape(meta.extension);
            text += "#EXTINF:";
            text += std::to_string(playTime);
            text += ',';
            if (!creator.empty()) {
                text += PlaylistText(creator);
                text += " - ";
            }
            text += PlaylistText(title);
            text += "\r\n";
            // The URL gets the unescaped title and creator as they are; PlaylistText is applied
            // only to the #EXTINF line.
            text += http::BuildMediaUrl(itemsScheme_, itemsName_, title, creator, row.Key,
                                        extension, address, itemsPort_);
            text += "\r\n";
            ++written;
        }
        // Advances for skipped rows too; inside the branch above, the first subfolder would make
        // the loop endless.
        children->MoveNext();
    }
    if (children) {
        children->Close();
    }
    return text;
}

void HttpContainer::HandleRequest(net::NetWebConnection& connection, const net::HttpPacket& request,
                                  std::string_view body, bool done) {
    (void)body;
    (void)done;
    std::optional<int32_t> key = ReadKeyFromTarget(request.target);
    std::string playlist;
    if (key) {
        playlist = BuildPlaylist(*key, net::NetWebServer_GetLocalInterface(connection));
    }
    // A folder without items is still found: its text holds the #EXTM3U line, so it is served with
    // 200. This check precedes the method check, so an unknown key gets the not-found answer for
    // any method.
    if (playlist.empty()) {
        net::NetWebServer_SendRaw(connection, kNotFoundAnswer.data(), kNotFoundAnswer.size(),
                                  net::NetBufferMode::kStatic, true);
        return;
    }
    // These header lines carry no final line break. The HEAD branch puts them directly after "200
    // OK" and adds the blank line itself, so kServerLine has to begin with a line break.
    std::string extra(kServerLine);
    extra += "\r\nAccept-Range: bytes\r\nContent-Type: ";
    extra += kPlaylistMimeType;
    if (net::NetEqualsIgnoreCase(request.method, "GET")) {
        net::NetWebServer_StreamHeader(connection, 200, "OK", extra);
        net::NetWebServer_StreamBody(connection, std::move(playlist), true);
    } else if (net::NetEqualsIgnoreCase(request.method, "HEAD")) {
        // HEAD sends the header alone, although the playlist was built to learn whether the key
        // names a folder.
        std::string answer = "HTTP/1.1 200 OK" + extra + "\r\n\r\n";
        net::NetWebServer_SendRaw(connection, std::move(answer), true);
    } else {
        net::NetWebServer_SendRaw(connection, kNotSupportedAnswer.data(),
                                  kNotSupportedAnswer.size(), net::NetBufferMode::kStatic, true);
    }
}

}  // namespace kivo::http
