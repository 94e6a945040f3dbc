#pragma once

// The resources of a media item, derived from its stored metadata line: the
// shared part of the file server's MakeResources. The file server supplies
// only the media link of each address.
//
// Pure; callable from any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/contentdirectory/didl_lite.h"

namespace kivo::contentdirectory {

// The fields of an item's stored metadata line (file time, size, extension,
// width, height, duration, bitrate, colour depth, bits per sample, sample
// frequency, audio channels, protection; then DLNA profile, track, date,
// album artist, composer, orientation, thumbnail) as descriptions use them.
// A line that is empty or cut short, or written before the later fields
// existed, still reads: the fields it does not supply, or does not supply as
// numbers, keep the defaults below.
struct ItemMetadata {
    int64_t Size = 0;       // the whole size, also beyond 4 GiB
    std::string Extension;  // as stored, without its dot ("<>" marks a name without one)
    int32_t Width = -1;
    int32_t Height = -1;
    int32_t Duration = -1;
    int32_t Bitrate = -1;
    int32_t ColorDepth = -1;
    int32_t BitsPerSample = -1;
    int32_t SampleFrequency = -1;
    int32_t AudioChannels = -1;
    std::string Protection;
    std::string DlnaProfile;  // the DLNA.ORG_PN name; "" when none fits or not known
    // The line holds the profile field: DlnaProfile is what its reader found
    // (a line written before profiles were has none, and says nothing).
    bool HasDlnaProfile = false;
    int32_t Track = -1;  // number on its album
    std::string Date;    // "YYYY", "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS"
    std::string AlbumArtist;
    std::string Composer;
    int32_t Orientation = -1;  // EXIF orientation, 1 to 8
    // Where the picture of its thumbnail is: 0 none, 1 the file's own (a
    // photo, the cover in an audio file's tags), 2 the cover file of its folder.
    int32_t Thumbnail = 0;

    bool operator==(const ItemMetadata&) const = default;
};

ItemMetadata ReadItemMetadata(std::string_view storedLine);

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
