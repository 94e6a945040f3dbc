#pragma once

#include <string>
#include <string_view>

// Where the server's files live. Files that ship with the program (the
// pristine catalog, icon.gif) are only read, from the shipped folder; every
// file the server writes (its catalog, caches) lives in the data folder, so
// that the program runs from a read-only install and never writes into /usr
// or into a build tree.
//
//   shipped folder: $KIVO_HOME/ when KIVO_HOME names a folder; else
//                   PREFIX/share/kivo/ when the program runs from PREFIX/bin/
//                   and that folder exists (an installed program, such as
//                   /usr/share/kivo/ for /usr/bin/kivo-media-server); else the
//                   program's own folder (a build tree).
//   data folder:    $KIVO_HOME/ when KIVO_HOME names a folder (tests, portable
//                   use: everything in one private folder); else
//                   $STATE_DIRECTORY when systemd gives the service one; else
//                   /var/lib/kivo/ for the system server (run as root or as
//                   the system user kivo); else $XDG_DATA_HOME/kivo/
//                   (default ~/.local/share/kivo/) for a per-user server.
//
// Every folder is a system (UTF-8) path ending in "/"; empty when it cannot
// be worked out (no program path, no home folder).
//
// Thread-safety: the functions read the environment and the file system and
// keep no state; call them before other threads change the environment.
namespace kivo::platform {

std::string ShippedFolder();
std::string DataFolder();

// Makes sure the data folder exists (created with mode 0700 where missing)
// and holds `fileName`: the first time, the shipped file of that name is
// copied there through a temporary name, so an interrupted copy never leaves
// a partial file in place. An existing file is left as it is. Answers the
// data folder; on failure an empty string and the reason in `reason`.
std::string PrepareDataFile(std::string_view fileName, std::string& reason);

}  // namespace kivo::platform
