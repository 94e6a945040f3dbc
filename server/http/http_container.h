#pragma once

#include <span>
#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/http/virtual_directory.h"

// The HttpContainer directory: every folder of the catalog as an extended M3U
// playlist at "/HttpContainer_<id>/<key>/<Title>.m3u", listing the folder's
// media items (in key order, at most the folder's stored child count) with
// their play time, names and HttpItems URLs on the interface the request came
// in on. Subfolders are left out: renderers play the entries of a playlist as
// media, and few of them follow a nested playlist.
//
// Threading rules: as VirtualDirectory. HandleRequest runs the catalog queries
// on the chain thread. The catalog must outlive the directory.
namespace kivo::http {

inline constexpr std::string_view kPlaylistMimeType = "audio/x-mpegurl";
inline constexpr std::string_view kPlaylistProtocolInfo = "http-get:*:audio/x-mpegurl:*";

class HttpContainer final : public VirtualDirectory {
  public:
    // Registers "HttpContainer_<id>". Entries point into `items` (its name
    // and port are copied; it need not outlive this directory).
    HttpContainer(net::NetWebServer& server, catalog::CatalogStore& catalog,
                  const VirtualDirectory& items);
    ~HttpContainer() override;

    // One playlist resource per address for a folder or playlist container
    // row (class 1 or 2); none for anything else.
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override;

    void HandleRequest(net::NetWebConnection& connection, const net::HttpPacket& request,
                       std::string_view body, bool done) override;

    // The playlist text of a folder key as served to a client on `address`;
    // empty when the key is no folder.
    std::string BuildPlaylist(int32_t key, Ipv4Address address);

  private:
    catalog::CatalogStore& catalog_;
    const std::string itemsScheme_;
    const std::string itemsName_;
    const uint16_t itemsPort_;
};

}  // namespace kivo::http
