/*
 * Answers whether a path or an open file lies inside a set of root folders. The constructor stores
 * the roots in resolved form; Contains resolves its path and ContainsOpenFile reads the kernel's
 * name for the descriptor, and both pass the result to ContainsResolved, which compares text.
 */
#include "platform/share_boundary.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace kivo::platform {

namespace {

std::optional<std::string> Resolve(const std::string& path) {
    // With a null buffer realpath allocates the result by malloc, so free must release it.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

ShareBoundary::ShareBoundary(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (auto resolved = Resolve(root))
            roots_.push_back(std::move(*resolved));
    }
}

bool ShareBoundary::Contains(const std::string& systemPath) const {
    const std::optional<std::string> resolved = Resolve(systemPath);
    return resolved && ContainsResolved(*resolved);
}

bool ShareBoundary::ContainsOpenFile(int fd) const {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long name without an error, so a full buffer counts as outside.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return false;
    target.resize(static_cast<std::size_t>(length));
    return ContainsResolved(target);
}

// For the root "/srv/media", "/srv/media2/x" shares the first 10 characters, but the next one is
// '2' and not '/', so it is outside.
bool ShareBoundary::ContainsResolved(std::string_view resolved) const {
    for (const std::string& root : roots_) {
        if (resolved == root)
            return true;
        // "/" holds everything; any other root only what lies below "root/".
        if (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
            (root.back() == '/' || resolved[root.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace kivo::platform
