#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/metadata/upnp_class.h"

// The constant table that classifies a file by its extension: MIME type,
// UPnP protocolInfo and UPnP class code (upnp_class.h).
//
// Thread safety: constant data and pure functions, usable from any thread.
namespace kivo::metadata {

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
