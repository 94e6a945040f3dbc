#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/http/streaming_directory.h"

// The Thumbnails directory: the JPEG_TN thumbnails (at most 160 by 160
// pixels) of items, at "/Thumbnails_<id>/<key>/thumbnail.jpg". Songs and
// films with a cover and photos get the link as their upnp:albumArtURI;
// photos also as a second res element. A thumbnail is made the first time a
// player asks for it, on the thumbnail source's own thread: the request
// waits for it there without holding the chain thread, and is then answered
// as any streamed file (GET, HEAD, ranges); an item without one answers 404,
// and an item whose picture turned out to make none is no longer offered.
//
// Threading rules: as StreamingDirectory. The source is shared with its
// owner, who stops it before the web server goes away.
namespace kivo::http {

inline constexpr std::string_view kThumbnailsName = "Thumbnails";

// What the directory needs of the part that makes and keeps thumbnails.
class ThumbnailSource {
  public:
    virtual ~ThumbnailSource() = default;

    enum class State {
        kReady,    // made: `path` (system form) names the JPEG
        kNone,     // the item has none (tried, or nothing to make it of)
        kNotMade,  // not tried yet
    };
    // Any thread.
    virtual State Find(int32_t key, std::string& path) const = 0;

    // Makes the thumbnail of the item with that key, if it has a picture
    // for one, and then runs `done` on the source's thread (or at once, on
    // the calling thread, when it cannot be taken on now). Any thread.
    virtual void Make(int32_t key, std::function<void()> done) = 0;
};

class ThumbnailItems final : public StreamingDirectory {
  public:
    // Reads the web server's port and registers "Thumbnails_<id>".
    ThumbnailItems(net::NetWebServer& server, std::shared_ptr<ThumbnailSource> source);
    ~ThumbnailItems() override;

    // For a photo with a thumbnail: one JPEG_TN res per address, with the
    // thumbnail's resolution.
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override;
    // For an item with a thumbnail (its own picture or its folder's cover).
    std::optional<std::string> MakeAlbumArtUri(const catalog::CatalogRow& row,
                                               Ipv4Address address) const override;

    void HandleRequest(net::NetWebConnection& connection, const net::HttpPacket& request,
                       std::string_view body, bool done) override;
    void HandleWaitedRequest(net::NetWebConnection& connection,
                             const net::HttpPacket& request) override;

  protected:
    std::optional<OpenedFile> OpenRequestedFile(const net::HttpPacket& request) override;

  private:
    std::string ThumbnailUrl(int32_t key, Ipv4Address address) const;
    bool KnownToHaveNone(int32_t key) const;

    const std::shared_ptr<ThumbnailSource> source_;
};

}  // namespace kivo::http
