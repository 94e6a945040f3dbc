/*
 * Tells whether the account the process runs as can use a folder, by trying it: the path rules
 * come first, then an open as a directory, then a check of the right to enter. After the path
 * rules, only a permission error becomes a refusal; a missing folder or a plain file gives no
 * reason.
 */
#include "server/library/shared_folder_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/path_forms.h"
#include "common/shared_folder_path.h"
#include "platform/file_system.h"

namespace kivo::library {

namespace {

bool Denied(int error) {
    return error == EACCES || error == EPERM;
}

// "the user kivo", or "user 1234" when the user database has no name.
std::string ServerUser() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string("the user ") + found->pw_name;
    return "user " + std::to_string(uid);
}

}  // namespace

std::optional<std::string> SharedFolderRefusal(std::string_view catalogPath) {
    if (auto problem = common::SharedFolderPathProblem(catalogPath))
        return std::string(*problem);
    const std::string system = platform::Latin1ToUtf8(common::ToFileSystemForm(catalogPath));
    platform::UniqueFd folder(
        ::open(system.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!folder.valid()) {
        // Denied() reads errno before ServerUser() runs, whose calls may overwrite it.
        if (Denied(errno))
            return "Kivo Media Server runs as " + ServerUser() + ", who may not read it";
        return std::nullopt;
    }
    // A folder can be listable yet closed to entry. AT_EACCESS tests the effective user, the one
    // ServerUser() names.
    if (::faccessat(AT_FDCWD, system.c_str(), X_OK, AT_EACCESS) != 0 && Denied(errno))
        return "Kivo Media Server runs as " + ServerUser() + ", who may not enter it";
    return std::nullopt;
}

}  // namespace kivo::library
