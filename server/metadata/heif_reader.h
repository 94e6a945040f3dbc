#pragma once

#include <string_view>

#include "server/metadata/media_property_set.h"

// Picture size and EXIF date of HEIF photos (HEIC, HEIF, AVIF) through
// libheif, which is opened at the first such photo a process reads (see
// shared_library.h). Only the file's boxes are read; no picture is decoded.
//
// Thread safety: reentrant.
namespace kivo::metadata {

// Bytes libheif may read of one file before the reader gives up on it.
inline constexpr std::size_t kMaxHeifBytes = 16u << 20;

// Adds "width" and "height" of the primary picture as it is shown (libheif
// applies the turn and mirror the file asks for; no orientation is stored,
// since there is nothing left to turn) and "date" from its EXIF block. Adds
// nothing for a file libheif does not read, or when libheif is not
// installed.
void ReadHeifMetadata(MediaPropertySet& set, std::string_view catalogPath);

}  // namespace kivo::metadata
