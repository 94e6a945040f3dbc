#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/metadata/media_property_set.h"

// Builds the property set of one file: the file-level values, then the
// reader of its kind: the MP3 reader (MIME type exactly "audio/mpeg"), the
// audio reader for the other tagged audio formats, the video reader for
// films (and the audio formats only FFmpeg reads), else the image readers.
//
// Thread safety: reentrant; each call works on its own set.
namespace kivo::metadata {

// Size of the buffer for the 8-bit form of a path, terminator included: a
// file whose 8-bit path is longer than kFileSystemPathBufferSize - 1 bytes is
// not opened at all (never opened by a cut path, which could name another
// file). The same bound as the library's path buffer, so every file the
// library walks to can be described.
inline constexpr std::size_t kFileSystemPathBufferSize = 2048;

struct CreatorTitle {
    std::string creator;
    std::string title;
};

// Creator and title from a file name without its extension: split at the
// first " - "; no separator gives (empty, whole name); an empty title after
// the separator gives the whole name as title (the creator stays as found).
CreatorTitle SplitCreatorTitle(std::string_view nameWithoutExtension);

// 0x1000001 -> 4, 0x2000001 -> 5, 0x3000001 -> 6, anything else -> 7.
int32_t ItemClassFromClassCode(uint32_t classCode);

// Adds filename, extension, filenamewe, filesize, filetimestr, mimetype,
// itemclass, creator and title for a path in the catalog form (UTF-8),
// without running any reader. filesize/filetimestr are absent when the file
// cannot be examined; filesize is the whole 64-bit size.
void AddFileLevelProperties(MediaPropertySet& set, std::string_view catalogPath);

// The "create" of a property set: file-level values plus the matching reader,
// and whether the file has a picture for a thumbnail (album_art.h).
MediaPropertySet CreateMediaPropertySet(std::string_view catalogPath);

}  // namespace kivo::metadata
