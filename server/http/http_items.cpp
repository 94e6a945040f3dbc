/*
 * Maps item URLs to the media files behind them. MakeResources writes the row's key into each URL,
 * and OpenRequestedFile reads it back, looks up the row, opens its path and attaches the delivery
 * details. The path in the catalog is not enough to serve a file: the opened file must also lie
 * inside a shared folder.
 */
#include "server/http/http_items.h"

#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/share_boundary.h"
#include "server/catalog/shared_folder_roots.h"
#include "server/contentdirectory/dlna_delivery.h"
#include "server/contentdirectory/item_resources.h"

namespace kivo::http {

HttpItems::HttpItems(net::NetWebServer& server, catalog::CatalogStore& catalog)
    : StreamingDirectory(server), catalog_(catalog) {
    Register(kHttpItemsName, true);
}

// Detaches while the OpenRequestedFile override and catalog_ still exist; in the base destructor
// both would be gone.
HttpItems::~HttpItems() {
    Detach();
}

std::vector<ResourceDescription> HttpItems::MakeResources(
    const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const {
    // The callback captures the key by value and supplies only the URL; the remaining resource
    // fields come from MakeItemResources.
    return contentdirectory::MakeItemResources(
        row, addresses,
        [this, key = row.Key](Ipv4Address address, std::string_view title, std::string_view creator,
                              std::string_view extension) {
            return BuildMediaUrl(title, creator, key, extension, address);
        });
}

std::optional<StreamingDirectory::OpenedFile> HttpItems::OpenRequestedFile(
    const net::HttpPacket& request) {
    std::optional<int32_t> key = ReadKeyFromTarget(request.target);
    if (!key) {
        return std::nullopt;
    }
    std::unique_ptr<catalog::CatalogRowSet> rows = catalog_.SelectByKey(*key);
    if (!rows || rows->AtEnd() || !catalog::IsItemClass(rows->Row().Class)) {
        return std::nullopt;
    }
    // A reference into the row set, so everything needed from it, the path included, is used
    // before Close.
    const catalog::CatalogRow& row = rows->Row();
    // The same delivery the item's res elements describe.
    const contentdirectory::ItemDelivery delivery = contentdirectory::DescribeDelivery(
        row.Class, catalog::ReadStoredMetadataLine(row.Deserialization));
    std::optional<OpenedFile> opened =
        OpenForStreaming(platform::Utf8ToLatin1(row.Path), delivery.mimeType);
    rows->Close();
    // A link catalogued while it led into a share may lead elsewhere now:
    // only what the open file really is, inside a shared folder, is served.
    if (opened && !platform::ShareBoundary(catalog::SharedFolderRoots(catalog_))
                       .ContainsOpenFile(opened->file.get())) {
        platform::Log(platform::LogLevel::kNotice,
                      "Not served: item %d now leads outside the shared folders", *key);
        return std::nullopt;
    }
    // A failed open also reaches this point and is returned as an empty optional, just like an
    // unknown key.
    if (opened) {
        opened->contentFeatures = delivery.contentFeatures;
        opened->transferModes = delivery.modes;
    }
    return opened;
}

}  // namespace kivo::http
