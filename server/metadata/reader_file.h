#pragma once

#include <optional>
#include <string>
#include <string_view>

// Internal to the readers: the file a reader may open for a catalog path.
namespace kivo::metadata::detail {

// The 8-bit form of the path when it fits the path buffer and names a
// regular file; nullopt otherwise. Only regular files are opened, so a FIFO
// or device named like a picture or a song cannot block or feed a reader.
std::optional<std::string> RegularFileForm(std::string_view catalogPath);

}  // namespace kivo::metadata::detail
