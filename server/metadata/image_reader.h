#pragma once

#include <cstddef>
#include <string_view>

#include "server/metadata/media_property_set.h"

// Picture size (and colour depth for GIF, BMP and TIFF) from the first bytes
// of GIF, JPEG, PNG, BMP, TIFF and WebP files, HEIF photos through
// heif_reader.h; the EXIF date and orientation of JPEG photos.
//
// Thread safety: reentrant.
namespace kivo::metadata {

// The TIFF directory walk ends after this many directories, or on a
// directory already visited.
inline constexpr std::size_t kMaxTiffDirectories = 64;

// Picks the reader by exact MIME type ("image/gif", "image/jpeg",
// "image/png", "image/bmp", "image/tiff", "image/webp", "image/heic",
// "image/heif", "image/avif"); any other type reads nothing.
// Adds "width", "height" and, where the format has one, "colordepth"; for a
// JPEG photo with an EXIF block also "date" and "orientation" (exif_reader.h).
// Reports nothing; a file that cannot be read or fails its signature adds
// nothing.
void ReadImageMetadata(MediaPropertySet& set, std::string_view catalogPath,
                       std::string_view mimeType);

}  // namespace kivo::metadata
