/*
 * Composes the SQL texts of the row queries from fixed SELECTs, optional class and playlist
 * conditions and an order. Finish closes the sortable ones, because ORDER BY has to follow the
 * whole WHERE part. Class numbers and fixed column names are the only things formatted in; the
 * caller binds the rest to "?".
 */
#include "server/catalog/catalog_statements.h"

namespace kivo::catalog::statements {

namespace {

// The trailing space parts the name from a following "DESC" or comma.
const char* SortColumnName(uint32_t code) {
    switch (code) {
        case 1:
            return "Key ";
        case 2:
            return "Title ";
        case 3:
            return "Creator ";
        case 4:
            return "Genre ";
        case 5:
            return "Album ";
        default:
            return nullptr;
    }
}

std::string Finish(std::string statement, SortSpec sort) {
    statement += ComposeOrderBy(sort);
    statement += ";";
    return statement;
}

}  // namespace

std::string ComposeOrderBy(SortSpec sort) {
    std::string order;
    for (int i = 0; i < 4; ++i) {
        uint32_t byte = (sort >> (8 * i)) & 0xFFu;
        const char* column = SortColumnName(byte & 0x7Fu);
        // An empty or unknown byte is skipped and does not end the list, so 0x0200 still sorts by
        // Title.
        if (column == nullptr) {
            continue;
        }
        // Testing the text, not the index, puts the keyword before the first key that really
        // counts.
        order += order.empty() ? " ORDER BY " : ", ";
        order += column;
        if ((byte & kSortDescending) != 0) {
            order += "DESC ";
        }
    }
    return order;
}

// The result begins with AND, so it can only follow an existing WHERE condition.
std::string PlaylistCondition(PlaylistFilter filter) {
    switch (filter) {
        case PlaylistFilter::OnlyPlaylists:
            return " AND (Playlist = 1)";
        case PlaylistFilter::ExcludePlaylists:
            return " AND (Playlist = 0)";
        default:
            return "";
    }
}

const char* GroupFieldColumn(GroupField field) {
    switch (field) {
        case GroupField::Title:
            return "Title";
        case GroupField::Creator:
            return "Creator";
        case GroupField::Genre:
            return "Genre";
        case GroupField::Album:
            return "Album";
        default:
            return nullptr;
    }
}

std::string SelectAllItems(SortSpec sort, PlaylistFilter filter) {
    return Finish("SELECT * FROM MediaItems WHERE (Class > 3)" + PlaylistCondition(filter), sort);
}

std::string SelectItemsOfClass(int32_t cls, SortSpec sort, PlaylistFilter filter) {
    return Finish("SELECT * FROM MediaItems WHERE (Class = " + std::to_string(cls) + ")" +
                      PlaylistCondition(filter),
                  sort);
}

std::string SelectChildren(SortSpec sort) {
    return Finish("SELECT * FROM MediaItems WHERE ParentKey=?", sort);
}

std::string SelectChildrenUnsorted() {
    return "SELECT * FROM MediaItems WHERE ParentKey = ?;";
}

std::string SelectSubContainers() {
    return "SELECT * FROM MediaItems WHERE (Class<4) AND (ParentKey=?);";
}

std::string SelectFolders() {
    return "SELECT * FROM MediaItems WHERE (Class=1);";
}

std::string SelectByKey() {
    return "SELECT * FROM MediaItems WHERE (Key=?);";
}

std::string SelectByPath() {
    return "SELECT * FROM MediaItems WHERE (Path = ?);";
}

std::string SelectByField(GroupField field, int32_t cls, SortSpec sort, PlaylistFilter filter) {
    const char* column = GroupFieldColumn(field);
    if (column == nullptr) {
        return "";
    }
    // An equality test matches no NULL column in SQL, so the NULL group that SelectGroups can
    // deliver has no counterpart here.
    std::string statement = std::string("SELECT * FROM MediaItems WHERE (") + column + " = ?)";
    // A class of 0 or less leaves the condition out, and rows of every class match.
    if (cls > 0) {
        statement += " AND (Class=" + std::to_string(cls) + ")";
    }
    statement += PlaylistCondition(filter);
    return Finish(std::move(statement), sort);
}

std::string SelectGroups(GroupField field, int32_t cls) {
    const char* column = GroupFieldColumn(field);
    if (column == nullptr) {
        return "";
    }
    // The value comes first and the count second, the order in which ReadGroupRow reads them.
    // COUNT(*) counts rows, so the NULL group gets its true size as well.
    std::string statement =
        std::string("SELECT ") + column + ", COUNT(*) AS CountOfMediaItems FROM MediaItems";
    if (cls > 0) {
        statement += " WHERE (Class=" + std::to_string(cls) + ")";
    }
    statement += std::string(" GROUP BY ") + column + " ORDER BY " + column + ";";
    return statement;
}

}  // namespace kivo::catalog::statements
