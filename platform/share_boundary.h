#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether files lie inside the shared folders, judged by the paths the file
// system resolves them to (every symbolic link followed). A link inside a
// share whose target lies outside every share would otherwise hand out that
// target (links/passwd -> /etc/passwd).
//
// Paths are the system's names (UTF-8), as open(2) takes them.
//
// Thread-safety: a built boundary is immutable; its questions may be asked
// from any thread. The answers reflect the file system at the time of asking.
namespace kivo::platform {

class ShareBoundary {
  public:
    // Resolves each root now; a root that cannot be resolved (gone, denied)
    // contains nothing.
    explicit ShareBoundary(const std::vector<std::string>& roots);

    // The path, resolved, is one of the roots or lies below one. False when
    // it cannot be resolved (a link to nothing).
    bool Contains(const std::string& systemPath) const;

    // The file open on `fd` (as the kernel names it) lies inside. Asked of
    // an open file, the answer cannot be changed by a link replaced between
    // the check and the use.
    bool ContainsOpenFile(int fd) const;

    // The same for a path that is already resolved (absolute, no links).
    bool ContainsResolved(std::string_view resolved) const;

  private:
    std::vector<std::string> roots_;  // resolved
};

}  // namespace kivo::platform
