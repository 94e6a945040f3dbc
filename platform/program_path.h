#pragma once

#include <string>

namespace kivo::platform {

// The program file's full path: $KIVO_HOME/kivo-media-server when KIVO_HOME
// names a folder, else the target of /proc/self/exe. Empty on failure.
// `programName` replaces "kivo-media-server" for other programs.
std::string ProgramPath(const std::string& programName = "kivo-media-server");

// The folder part of a path: up to and including its last "/".
std::string FolderOf(const std::string& path);

}  // namespace kivo::platform
