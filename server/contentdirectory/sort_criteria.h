#pragma once

// The Browse SortCriteria argument, reduced to the catalog's sort word.
// Pure; callable from any thread.

#include <string_view>

#include "server/catalog/catalog_row.h"
#include "server/contentdirectory/object_id.h"

namespace kivo::contentdirectory {

// Up to four of dc:title, dc:creator, upnp:album and upnp:genre (compared
// without regard to letter case, each starting at a lower-case "d" or "u"),
// each with the sign that precedes it: "+" ascending, "-" descending, no sign
// descending; the sign returns to descending after every key. Anything else
// is passed over. With no key: Key ascending for a playlist reference (form
// 1), else Title ascending.
catalog::SortSpec ParseSortCriteria(std::string_view criteria, const ObjectRef& request);

}  // namespace kivo::contentdirectory
