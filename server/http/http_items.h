#pragma once

#include <optional>
#include <span>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/http/streaming_directory.h"

// The HttpItems directory: the media files of catalog items, at
// "/HttpItems_<id>/<key>/<Creator - Title>.<ext>". Only the key is read back:
// the item row of that key names the file that is streamed, and it is
// streamed only when the file as opened (every link followed) lies inside a
// shared folder (catalog/shared_folder_roots.h); otherwise the answer is 404.
//
// Threading rules: as StreamingDirectory. The catalog must outlive the
// directory; it serialises callers itself.
namespace kivo::http {

class HttpItems final : public StreamingDirectory {
  public:
    // Reads the web server's port and registers "HttpItems_<id>".
    HttpItems(net::NetWebServer& server, catalog::CatalogStore& catalog);
    ~HttpItems() override;

    // One resource per address for an item row (classes 4 to 7), none for
    // anything else: the item's protocol info and stored numbers with its
    // media URL in this directory.
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override;

  protected:
    std::optional<OpenedFile> OpenRequestedFile(const net::HttpPacket& request) override;

  private:
    catalog::CatalogStore& catalog_;
};

}  // namespace kivo::http
