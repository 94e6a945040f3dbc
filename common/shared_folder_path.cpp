/*
 * Runs its checks in order and returns the phrase for the first one that fails.
 */
#include "common/shared_folder_path.h"

#include "common/path_forms.h"

namespace kivo::common {

std::optional<std::string_view> SharedFolderPathProblem(std::string_view catalogPath) {
    if (catalogPath.empty())
        return "the path is empty";
    if (catalogPath.size() > kMaxFolderPathBytes)
        return "the path is longer than 2047 bytes";
    if (catalogPath.find(';') != std::string_view::npos)
        return "its name holds \";\", which separates the folders in the list of shared folders";
    // The 8-bit form drops characters it cannot hold, so the bytes 61 E2 82 AC come back as 61
    // alone and differ.
    if (ToCatalogForm(ToFileSystemForm(catalogPath)) != catalogPath) {
        return "its name holds characters beyond Latin-1 (ISO-8859-1) or bytes that are not "
               "UTF-8, which Kivo Media Server cannot name";
    }
    return std::nullopt;
}

}  // namespace kivo::common
