#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/metadata/media_property_set.h"

// Reads an MP3 file's tags and first MPEG frame header through id3lib.
//
// Thread safety: reentrant; calls may run on several threads at once. Each
// call has its own id3lib tag object, and id3lib keeps no writable global
// state (only constant tables).
namespace kivo::metadata {

// Most characters kept from one tag text.
inline constexpr std::size_t kMaxTagTextCharacters = 30;

// Adds "album" (TALB, else TOAL), "songtitle" (TIT2), "artist" (TPE1, else
// TOPE) as UTF-8 texts of at most 30 characters, and, when a valid MPEG frame
// header is found, "bitrate", "duration", "samplefreq" and "audiochannels".
// Reports nothing; a file that cannot be read adds nothing.
void ReadMp3Metadata(MediaPropertySet& set, std::string_view catalogPath);

// The first `maxCharacters` characters of a UTF-8 text, never splitting a
// character (an invalid byte counts as one character).
std::string TruncateUtf8(std::string_view utf8, std::size_t maxCharacters);

}  // namespace kivo::metadata
