/*
 * Offers JPEG thumbnails of catalog items by URL and has them made when first fetched.
 * MakeResources and MakeAlbumArtUri hand out URLs holding the item's key, and HandleRequest reads
 * the key back and asks the shared source for its state. A thumbnail not made yet parks the
 * request until HandleWaitedRequest answers it; other requests go straight to StreamingDirectory,
 * which calls OpenRequestedFile here.
 */
#include "server/http/thumbnail_items.h"

#include <fcntl.h>

#include "server/contentdirectory/dlna_delivery.h"
#include "server/contentdirectory/item_resources.h"
#include "server/metadata/album_art.h"
#include "server/metadata/thumbnail.h"
#include "server/net/text_codec.h"

namespace kivo::http {

namespace {

constexpr std::string_view kThumbnailMimeType = "image/jpeg";

// Album art accepts both origins; MakeResources is stricter and takes only an item's own picture.
bool HasThumbnail(const catalog::StoredMetadataLine& meta) {
    return meta.thumbnail == metadata::kThumbnailOwnPicture ||
           meta.thumbnail == metadata::kThumbnailFolderCover;
}

}  // namespace

ThumbnailItems::ThumbnailItems(net::NetWebServer& server, std::shared_ptr<ThumbnailSource> source)
    : StreamingDirectory(server), source_(std::move(source)) {
    Register(kThumbnailsName, true);
}

ThumbnailItems::~ThumbnailItems() {
    // The base destructor detaches too, but by then source_ is destroyed and OpenRequestedFile is
    // pure virtual again, so a request must be kept out before that.
    Detach();
}

bool ThumbnailItems::KnownToHaveNone(int32_t key) const {
    // A picture that turned out to make none is no longer offered.
    std::string path;
    // A thumbnail not made yet does not count as none, so it is still offered. The path is not
    // needed here.
    return source_->Find(key, path) == ThumbnailSource::State::kNone;
}

std::string ThumbnailItems::ThumbnailUrl(int32_t key, Ipv4Address address) const {
    return BuildMediaUrl("thumbnail", "", key, "jpg", address);
}

std::vector<ResourceDescription> ThumbnailItems::MakeResources(
    const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const {
    std::vector<ResourceDescription> resources;
    if (row.Class != catalog::kClassImage)
        return resources;
    const catalog::StoredMetadataLine meta = catalog::ReadStoredMetadataLine(row.Deserialization);
    if (meta.thumbnail != metadata::kThumbnailOwnPicture || KnownToHaveNone(row.Key))
        return resources;
    const metadata::PictureSize size =
        metadata::ThumbnailSizeOf(meta.width, meta.height, meta.orientation);
    for (const Ipv4Address address : addresses) {
        ResourceDescription res;
        res.Link = ThumbnailUrl(row.Key, address);
        res.ProtocolInfo = "http-get:*:image/jpeg:" + contentdirectory::ThumbnailFeatures();
        // Without a known size the fields stay unset, so that no width of 0 is announced.
        if (size.width > 0) {
            res.Width = size.width;
            res.Height = size.height;
        }
        resources.push_back(std::move(res));
    }
    return resources;
}

std::optional<std::string> ThumbnailItems::MakeAlbumArtUri(const catalog::CatalogRow& row,
                                                           Ipv4Address address) const {
    // The tests run from left to right: metadata is read only for items, and the source is asked
    // last.
    if (!catalog::IsItemClass(row.Class) ||
        !HasThumbnail(catalog::ReadStoredMetadataLine(row.Deserialization)) ||
        KnownToHaveNone(row.Key))
        return std::nullopt;
    return ThumbnailUrl(row.Key, address);
}

void ThumbnailItems::HandleRequest(net::NetWebConnection& connection,
                                   const net::HttpPacket& request, std::string_view body,
                                   bool done) {
    const std::optional<int32_t> key = ReadKeyFromTarget(request.target);
    std::string path;
    const bool fetch = net::NetEqualsIgnoreCase(request.method, "GET") ||
                       net::NetEqualsIgnoreCase(request.method, "HEAD");
    // Other methods never start the making of a thumbnail. A POST for one not made yet goes on to
    // the base class and finds no file.
    if (key && fetch && source_->Find(*key, path) == ThumbnailSource::State::kNotMade) {
        // The answer follows once the thumbnail is made (or found not to be).
        source_->Make(*key, Redispatcher(connection, request));
        // Nothing has been sent yet. Going on would answer at once that there is no such file.
        return;
    }
    StreamingDirectory::HandleRequest(connection, request, body, done);
}

// Calls the base class directly: going through HandleRequest again could park the request a second
// time if the state were still kNotMade.
void ThumbnailItems::HandleWaitedRequest(net::NetWebConnection& connection,
                                         const net::HttpPacket& request) {
    // Made or not, it is answered now: a thumbnail that could not be made
    // is no thumbnail.
    StreamingDirectory::HandleRequest(connection, request, {}, true);
}

std::optional<StreamingDirectory::OpenedFile> ThumbnailItems::OpenRequestedFile(
    const net::HttpPacket& request) {
    const std::optional<int32_t> key = ReadKeyFromTarget(request.target);
    std::string path;
    // The state is asked afresh, since it may have changed while the request waited. Anything but
    // kReady gives no file, hence a 404.
    if (!key || source_->Find(*key, path) != ThumbnailSource::State::kReady)
        return std::nullopt;
    // The cache lies in the data folder, named by the system's own path.
    std::optional<OpenedFile> opened = StreamOpenFile(
        platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), kThumbnailMimeType);
    // The file can be gone between Find and open, which also ends in a 404. The modes set here
    // replace the default of any mode and are what RefusesTransferMode checks.
    if (opened) {
        opened->contentFeatures = contentdirectory::ThumbnailFeatures();
        opened->transferModes = contentdirectory::TransferModesOfClass(catalog::kClassImage);
    }
    return opened;
}

}  // namespace kivo::http
