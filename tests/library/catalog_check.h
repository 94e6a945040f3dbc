#pragma once

#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"

namespace kivo::test {

// What differs between the catalog and the disk below the shared folder
// `root`, one line per difference (at most `limit`); empty when they agree.
// Agreement means: a folder row for `root` and for every folder below it and
// an item row for every non-empty file, none for anything else (names the
// walk skips, empty files, vanished entries), no path twice; each item under
// its folder's row with its size; each folder row with its item count and
// with its time to the nanosecond, so the next pass leaves it alone.
std::vector<std::string> CatalogDiskDifferences(catalog::CatalogStore& catalog,
                                                const std::string& root, std::size_t limit = 20);

}  // namespace kivo::test
