#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/metadata/media_property_set.h"

// The stored metadata line: the twelve-line text an item row keeps in its
// `Deserialization` column. Ingestion writes it once, when the row is made;
// the content directory, the playlists and the configuration interface read
// it. Each field is followed by a line feed, in this order:
//
//   filetime (%lu, 0)   filesize (64-bit, -1)   extension ("<>")
//   width  height  duration  bitrate  colordepth  bitspersample
//   samplefreq  audiochannels (%d each, -1)     protection ("")
//
// (defaults in brackets, used when the property set lacks the key).
//
// Thread safety: plain data and pure functions.
namespace kivo::library {

// Size of the buffer the line is built in, terminator included.
inline constexpr std::size_t kStoredMetadataLineBufferSize = 2048;

struct StoredMetadataLine {
    uint32_t filetime = 0;  // no reader writes it
    int64_t filesize = -1;  // whole size in bytes; -1 when it could not be read
    std::string extension = "<>";
    int32_t width = -1;
    int32_t height = -1;
    int32_t duration = -1;
    int32_t bitrate = -1;
    int32_t colordepth = -1;
    int32_t bitspersample = -1;  // no reader writes it
    int32_t samplefreq = -1;
    int32_t audiochannels = -1;
    std::string protection;  // no reader writes it
};

// The line's values from a property set, with the defaults above.
StoredMetadataLine StoredMetadataLineFrom(const metadata::MediaPropertySet& properties);

// "%lu\n%lld\n%s\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n%s\n". A line feed or
// carriage return inside a text field (possible in Linux file names) is
// written as "?", so the text always has exactly twelve lines.
std::string FormatStoredMetadataLine(const StoredMetadataLine& line);

// Reads a line back; nullopt unless it holds twelve line-feed-terminated
// fields whose numeric fields are decimal numbers.
std::optional<StoredMetadataLine> ParseStoredMetadataLine(std::string_view text);

}  // namespace kivo::library
