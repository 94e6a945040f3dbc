#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Which paths can be shared folders, decided the same way by the server, the
// settings program and kivo-config, so that the programs refuse a folder
// with the server's reason before they send it.
//
// Thread-safety: pure functions, callable from any thread.
namespace kivo::common {

// Longest shared-folder path, in bytes of the catalog form.
inline constexpr std::size_t kMaxFolderPathBytes = 2047;

// Why the folder at `catalogPath` (UTF-8) cannot be shared, as a phrase that
// completes "The folder X cannot be shared: "; none when it can. Refused:
// an empty path, a path longer than kMaxFolderPathBytes, a name holding ";"
// (the separator of the shared-folder list), and a path that does not
// survive the round trip to the 8-bit form unchanged (a character beyond
// Latin-1, bytes that are not UTF-8, a NUL), because the server would then
// walk another folder, often the parent.
std::optional<std::string_view> SharedFolderPathProblem(std::string_view catalogPath);

}  // namespace kivo::common
