#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/metadata/cached_file.h"

// Internal to the readers: the file a reader may open for a catalog path.
namespace kivo::metadata::detail {

// The 8-bit form of the path when it fits the path buffer and names a
// regular file; nullopt otherwise. Only regular files are opened, so a FIFO
// or device named like a picture or a song cannot block or feed a reader.
std::optional<std::string> RegularFileForm(std::string_view catalogPath);

// Calls read(CachedFile& file, const std::string& path8) with the regular
// file a catalog path names, opened through the block cache; does nothing
// when there is no such file or it cannot be opened.
template <typename Read>
void ReadRegularFile(std::string_view catalogPath, Read&& read) {
    const std::optional<std::string> path8 = RegularFileForm(catalogPath);
    if (!path8)
        return;
    CachedFile file(*path8);
    if (!file.valid())
        return;
    read(file, *path8);
}

}  // namespace kivo::metadata::detail
