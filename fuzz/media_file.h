#pragma once

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "server/library/property_line.h"
#include "server/metadata/metadata_extraction.h"

// The way a media file's bytes reach the catalog, for the media fuzz targets:
// the file is written under a name with the extension that picks its reader,
// its property set is built as a pass builds it, and the stored metadata line
// made of that set must read back (a row whose line does not read loses every
// value).
namespace kivo::fuzz {

inline metadata::MediaPropertySet DescribeMediaFile(std::string_view extension, const uint8_t* data,
                                                    size_t size) {
    const std::string path = WriteInputFile("input." + std::string(extension), data, size);
    metadata::MediaPropertySet set = metadata::CreateMediaPropertySet(path);
    // A bit rate is stored only when known, and a known one is positive.
    KIVO_FUZZ_CHECK(set.GetNumber(metadata::keys::kBitRate, 1) > 0);
    const std::string line =
        catalog::FormatStoredMetadataLine(library::StoredMetadataLineFrom(set));
    KIVO_FUZZ_CHECK(catalog::ParseStoredMetadataLine(line).has_value());
    return set;
}

}  // namespace kivo::fuzz
