#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The constant table that classifies a file by its extension: MIME type,
// UPnP protocolInfo and UPnP class code.
//
// Thread safety: constant data and pure functions, usable from any thread.
namespace kivo::metadata {

// UPnP class code: a 32-bit word. Bits 0-1 the kind (1 item, 2 container),
// bits 8-15 zero, bits 16-23 the second refinement index, bits 24-31 the first
// refinement index (1 imageItem, 2 audioItem, 3 videoItem, 7 playlistContainer,
// 12 storageFolder, ...).
inline constexpr uint32_t kUpnpKindItem = 1;
inline constexpr uint32_t kUpnpKindContainer = 2;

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

inline constexpr uint32_t kClassCodeItem = 0x00000001;       // object.item
inline constexpr uint32_t kClassCodeImageItem = 0x01000001;  // object.item.imageItem
inline constexpr uint32_t kClassCodeAudioItem = 0x02000001;  // object.item.audioItem
inline constexpr uint32_t kClassCodeVideoItem = 0x03000001;  // object.item.videoItem
inline constexpr uint32_t kClassCodePlaylistContainer =
    0x07000002;  // object.container.playlistContainer

// Answers for an extension that is in no row.
inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";
inline constexpr std::string_view kDefaultProtocolInfo = "http-get:*:application/octet-stream:*";
inline constexpr uint32_t kDefaultClassCode = kClassCodeItem;

struct MediaTypeRow {
    std::string_view extension;  // with its leading dot, lower case
    std::string_view mimeType;
    std::string_view protocolInfo;
    uint32_t classCode;
};

// Each lookup takes an extension with or without its leading dot. The search
// key is the extension with a dot put in front when it lacks one, cut to 9
// characters including the dot, compared case-insensitively (ASCII) with the
// rows in table order; the first equal row wins.
class MediaTypeTable {
  public:
    // Every row in search order: the 21 rows catalogs have always known,
    // then the rows of today's formats.
    static std::span<const MediaTypeRow> Rows();

    // Index into Rows() (0-based), or nullopt when no row matches.
    static std::optional<std::size_t> FindMediaType(std::string_view extension);

    // The row's MIME type, or kDefaultMimeType. Note that ".dvr-ms" has an
    // empty MIME type.
    static std::string_view LookupMimeType(std::string_view extension);

    // The row's protocolInfo, or kDefaultProtocolInfo (".dvr-ms": empty).
    static std::string_view LookupProtocolInfo(std::string_view extension);

    // The row's UPnP class code, or kDefaultClassCode (1).
    static uint32_t LookupClassCode(std::string_view extension);
};

}  // namespace kivo::metadata
