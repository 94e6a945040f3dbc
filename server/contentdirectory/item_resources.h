#pragma once

// The resources of a media item, derived from its stored metadata line (read
// leniently, catalog/stored_metadata_line.h): the shared part of the file
// server's MakeResources. The file server supplies only the media link of
// each address.
//
// Pure; callable from any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/contentdirectory/didl_lite.h"

namespace kivo::contentdirectory {

// Builds the link of one resource: the address and the item's title, creator
// and extension, each with the five entities replaced by their characters.
using MediaLinkBuilder =
    std::function<std::string(Ipv4Address address, std::string_view title, std::string_view creator,
                              std::string_view extension)>;

// One resource per address, in address order, for an item row (classes 4 to
// 7; any other row gets none): the protocol info of its delivery
// (dlna_delivery.h), the numbers and protection of its line, the link of
// that address.
std::vector<ResourceDescription> MakeItemResources(const catalog::CatalogRow& row,
                                                   std::span<const Ipv4Address> addresses,
                                                   const MediaLinkBuilder& buildLink);

}  // namespace kivo::contentdirectory
