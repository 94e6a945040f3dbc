#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// UPnP class codes: a 32-bit word naming an upnp:class. Bits 0-1 the kind
// (1 item, 2 container), bits 8-15 zero, bits 16-23 the second refinement
// index, bits 24-31 the first (indexes into the names below, 0 for none). So
// 0x02020001 is an item whose first refinement is audioItem (2) and second
// musicTrack (2): "object.item.audioItem.musicTrack".
//
// Thread safety: constant data and pure functions, usable from any thread.
namespace kivo::metadata {

inline constexpr uint32_t kUpnpKindItem = 1;
inline constexpr uint32_t kUpnpKindContainer = 2;

// The highest refinement index that has a name.
inline constexpr uint32_t kUpnpMaxRefinement = 12;

// The names of the refinement indexes, as upnp:class writes them.
inline constexpr std::array<std::string_view, kUpnpMaxRefinement + 1> kUpnpFirstRefinements{
    "",
    "imageItem",
    "audioItem",
    "videoItem",
    "playlistItem",
    "textItem",
    "person",
    "playlistContainer",
    "album",
    "genre",
    "storageSystem",
    "storageVolume",
    "storageFolder",
};
inline constexpr std::array<std::string_view, kUpnpMaxRefinement + 1> kUpnpSecondRefinements{
    "",           "photo",          "musicTrack",    "audioBroadcast", "audioBook",
    "movie",      "videoBroadcast", "musicVideClip", "musicArtist",    "musicAlbum",
    "photoAlbum", "musicGenre",     "movieGenre",
};
// The texts of the two kinds, which every upnp:class begins with.
inline constexpr std::string_view kUpnpItemText = "object.item";
inline constexpr std::string_view kUpnpContainerText = "object.container";

constexpr uint32_t MakeUpnpClassCode(uint32_t kind, uint32_t firstRefinement,
                                     uint32_t secondRefinement = 0) {
    return (kind & 0x3u) | ((secondRefinement & 0xFFu) << 16) | ((firstRefinement & 0xFFu) << 24);
}
constexpr uint32_t UpnpClassKind(uint32_t code) {
    return code & 0x3u;
}
constexpr uint32_t UpnpClassFirstRefinement(uint32_t code) {
    return code >> 24;
}
constexpr uint32_t UpnpClassSecondRefinement(uint32_t code) {
    return (code >> 16) & 0xFFu;
}
// The bits that must be zero.
constexpr uint32_t UpnpClassReservedBits(uint32_t code) {
    return code & 0xFF00u;
}

// The classes the server writes.
inline constexpr uint32_t kClassCodeItem = MakeUpnpClassCode(kUpnpKindItem, 0);  // object.item
inline constexpr uint32_t kClassCodeImageItem = MakeUpnpClassCode(kUpnpKindItem, 1);
inline constexpr uint32_t kClassCodeAudioItem = MakeUpnpClassCode(kUpnpKindItem, 2);
inline constexpr uint32_t kClassCodeVideoItem = MakeUpnpClassCode(kUpnpKindItem, 3);
inline constexpr uint32_t kClassCodePhoto = MakeUpnpClassCode(kUpnpKindItem, 1, 1);
inline constexpr uint32_t kClassCodeMusicTrack = MakeUpnpClassCode(kUpnpKindItem, 2, 2);
inline constexpr uint32_t kClassCodeMovie = MakeUpnpClassCode(kUpnpKindItem, 3, 5);
inline constexpr uint32_t kClassCodeContainer = MakeUpnpClassCode(kUpnpKindContainer, 0);
inline constexpr uint32_t kClassCodePlaylistContainer = MakeUpnpClassCode(kUpnpKindContainer, 7);
inline constexpr uint32_t kClassCodeStorageFolder = MakeUpnpClassCode(kUpnpKindContainer, 12);

static_assert(kClassCodeMusicTrack == 0x02020001 && kClassCodePhoto == 0x01010001 &&
              kClassCodeMovie == 0x03050001 && kClassCodeStorageFolder == 0x0C000002 &&
              kClassCodePlaylistContainer == 0x07000002);

}  // namespace kivo::metadata
