#include "server/catalog/shared_folder_roots.h"

namespace kivo::catalog {

namespace {

// UpdateTag of a shared folder the user removed, until a pass deletes it.
constexpr int32_t kRemovedTag = 2;

}  // namespace

std::vector<std::string> SharedFolderRoots(CatalogStore& catalog) {
    std::vector<std::string> roots;
    auto rows = catalog.SelectChildren(kSharedFoldersKey, 0);
    for (; rows && !rows->AtEnd(); rows->MoveNext()) {
        if (rows->Row().UpdateTag != kRemovedTag && !rows->Row().Path.empty())
            roots.push_back(rows->Row().Path);
    }
    return roots;
}

}  // namespace kivo::catalog
