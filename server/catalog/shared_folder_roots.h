#pragma once

#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"

// The shared folders as the catalog holds them, for the checks that keep
// what is catalogued and served inside them (platform/share_boundary.h).
//
// Thread-safety: as the store, which serialises its statements.
namespace kivo::catalog {

// The Path of every row of the shared-folders container that the user has
// not removed: the shared folders (a file placed there directly stands for
// itself). A path is a name of the file system as it is (UTF-8).
std::vector<std::string> SharedFolderRoots(CatalogStore& catalog);

}  // namespace kivo::catalog
