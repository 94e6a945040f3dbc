#pragma once

// Whether the object an identifier names exists the way the identifier
// names it.
//
// The forms that name a row inside another object (N//P, N//P/K, N/K,
// N/"V"/K) and a group value (N/"V") carry more than the row they end in:
// the row must really be listed where the identifier says. Otherwise an
// identifier no answer ever handed out (5/"Artist 1"/0, 1/"a"/5, 6/0) would
// describe the root or a category under a false name instead of answering
// 701. The rules follow how the identifiers are formed (object_id.h):
//   N//P      P is a playlist container listed in N (its parent)
//   N//P/K    as N//P, and K is a child of P
//   N/K       K is a child of N; in 1, any item; in 6, 9, 11, an item of
//             that category's class (rows marked as playlists are not
//             listed there)
//   N/"V"     N is a category that lists groups (5, 7, 8, 10, 12); whether
//             a group of value V exists is the query's to find
//   N/"V"/K   as N/"V", and K is an item of the category's class whose
//             field holds V (compared as the catalog compares it: ASCII
//             letters without regard to case)
// Plain identifiers (N, and a category without a value) are left to the
// query, which finds the row or not.
//
// Thread-safety: as the catalog, which serialises its statements.

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/object_id.h"

namespace kivo::contentdirectory {

bool NamedObjectExists(catalog::CatalogStore& catalog, const ObjectRef& request);

}  // namespace kivo::contentdirectory
