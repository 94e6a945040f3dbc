/*
 * Decides whether a reader may open a path: stat follows symbolic links, so a link to a regular
 * file passes. The UTF-8 conversion serves only the stat call; callers get the 8-bit form back.
 */
#include "server/metadata/reader_file.h"

#include <sys/stat.h>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "server/metadata/metadata_extraction.h"

namespace kivo::metadata::detail {

std::optional<std::string> RegularFileForm(std::string_view catalogPath) {
    std::string path8 = common::ToFileSystemForm(catalogPath);
    if (path8.size() >= kFileSystemPathBufferSize) {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(platform::Latin1ToUtf8(path8).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return path8;
}

}  // namespace kivo::metadata::detail
