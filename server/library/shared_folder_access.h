#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether the server can take a folder as a shared folder.
//
// Thread-safety: callable from any thread (it only examines the file system).
namespace kivo::library {

// Why the folder at `catalogPath` cannot be shared, as a phrase that completes
// "Cannot share the folder X: "; none when it can. Besides the path rules
// every program applies (common/shared_folder_path.h), a folder that exists
// but that the server's own user may not list or enter is refused: the
// system-wide server runs as an unprivileged user, and a folder it cannot
// read would be taken and dropped again by the next pass without a word. A
// folder that does not exist is not refused here: the next pass drops it.
std::optional<std::string> SharedFolderRefusal(std::string_view catalogPath);

}  // namespace kivo::library
