/*
 * Finds the program file's path, from an environment override or from the running process, and
 * cuts a path down to its folder.
 */
#include "platform/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kivo::platform {

std::string ProgramPath(const std::string& programName) {
    if (const char* home = std::getenv("KIVO_HOME"); home != nullptr && *home != '\0') {
        struct stat st {};
        if (::stat(home, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string path = home;
            if (path.back() != '/')
                path += '/';
            // Only the folder has been checked; the file may not exist.
            return path + programName;
        }
    }
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        // readlink() cuts a long target silently and adds no NUL, so a full buffer may hold only
        // part of it: 256 bytes in 256 means another try with 512.
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= 65536)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string FolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // "/opt/kivo/app" gives "/opt/kivo/".
    return path.substr(0, slash + 1);
}

}  // namespace kivo::platform
