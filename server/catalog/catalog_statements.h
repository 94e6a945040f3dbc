#pragma once

#include <string>

#include "server/catalog/catalog_row.h"

// The SQL texts of the catalog's row queries, in SQLite's dialect. Class
// codes are formatted into them; keys and texts are "?" parameters, so that
// one prepared statement serves every key. Pure functions, callable from any thread.
namespace kivo::catalog::statements {

// "" for 0, else " ORDER BY " followed by the keys, e.g. 0x8302 gives
// " ORDER BY Title , Creator DESC ". Bytes with an unknown column code add nothing.
std::string ComposeOrderBy(SortSpec sort);

// " AND (Playlist = 1)", " AND (Playlist = 0)" or "" for the filter.
std::string PlaylistCondition(PlaylistFilter filter);

// Column name of a group field; nullptr for a value outside 1 to 4.
const char* GroupFieldColumn(GroupField field);

std::string SelectAllItems(SortSpec sort, PlaylistFilter filter);
std::string SelectItemsOfClass(int32_t cls, SortSpec sort, PlaylistFilter filter);
std::string SelectChildren(SortSpec sort);  // one parameter: the parent key
std::string SelectChildrenUnsorted();       // one parameter: the parent key
std::string SelectSubContainers();          // one parameter: the parent key
std::string SelectFolders();
std::string SelectByKey();   // one parameter: the key
std::string SelectByPath();  // one parameter: the path
// One parameter: the value. "" for a field outside 1 to 4.
std::string SelectByField(GroupField field, int32_t cls, SortSpec sort, PlaylistFilter filter);
// "" for a field outside 1 to 4.
std::string SelectGroups(GroupField field, int32_t cls);

}  // namespace kivo::catalog::statements
