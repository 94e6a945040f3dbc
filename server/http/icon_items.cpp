/*
 * Serves a fixed set of picture files by bare name from one folder. Names are collected in a set
 * under a mutex, and a request's target must match one of them exactly before the file system is
 * touched. A match is opened through the base class, which then builds and sends the whole answer.
 */
#include "server/http/icon_items.h"

#include "platform/data_folder.h"
#include "platform/file_system.h"
#include "server/catalog/catalog_row.h"
#include "server/contentdirectory/dlna_delivery.h"
#include "server/metadata/media_type_table.h"
#include "server/upnp/descriptions.h"

namespace kivo::http {

std::string DefaultIconFolder() {
    return platform::ShippedFolder();
}

IconItems::IconItems(net::NetWebServer& server, std::string folder)
    : StreamingDirectory(server), folder_(std::move(folder)) {
    Register(kIconItemsName, false);
}

IconItems::~IconItems() {
    // Needed here although the base destructor calls it too: once this body ends, names_ is
    // destroyed and OpenRequestedFile no longer resolves to this class.
    Detach();
}

void IconItems::AddIconFile(std::string_view name) {
    std::lock_guard lock(namesMutex_);
    names_.emplace(name);
}

void IconItems::AddDeviceIcons() {
    for (const upnp::DeviceIcon& icon : upnp::kDeviceIcons) {
        AddIconFile(icon.fileName);
    }
}

std::vector<ResourceDescription> IconItems::MakeResources(
    const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const {
    (void)row;
    (void)addresses;
    return {};
}

std::optional<StreamingDirectory::OpenedFile> IconItems::OpenRequestedFile(
    const net::HttpPacket& request) {
    std::string_view target = request.target;
    // "/icon.gif" passes and yields "icon.gif"; "/" is too short, and "/a/b" is turned down for
    // its second slash.
    if (target.size() < 2 || target.front() != '/' ||
        target.find('/', 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view name = target.substr(1);
    {
        // Held for the lookup only, so opening the file does not block AddIconFile.
        std::lock_guard lock(namesMutex_);
        if (names_.find(name) == names_.end()) {
            return std::nullopt;
        }
    }
    // For "icon.gif" the dot is at 4 and "gif" is looked up; a name without a dot gets the default
    // type.
    size_t dot = name.rfind('.');
    std::string_view mimeType =
        dot == std::string_view::npos
            ? metadata::kDefaultMimeType
            : metadata::MediaTypeTable::LookupMimeType(name.substr(dot + 1));
    // The folder is a system (UTF-8) path; the file layer takes the 8-bit form.
    std::optional<OpenedFile> opened =
        OpenForStreaming(platform::Utf8ToLatin1(folder_ + std::string(name)), mimeType);
    if (opened) {
        // Pictures: shown at once or fetched, never streamed.
        opened->transferModes = contentdirectory::TransferModesOfClass(catalog::kClassImage);
        opened->contentFeatures = contentdirectory::DlnaFeatures("", opened->transferModes);
    }
    return opened;
}

}  // namespace kivo::http
