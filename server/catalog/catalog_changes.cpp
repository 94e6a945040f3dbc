/*
 * Adds one row's facts to the journal: each row counts and marks its parent, while class and group
 * values are recorded for items that are not playlists.
 */
#include "server/catalog/catalog_changes.h"

namespace kivo::catalog {

void CatalogChanges::NoteRow(int32_t parentKey, int32_t cls, bool playlist,
                             std::string_view creator, std::string_view genre,
                             std::string_view album) {
    ++Count;
    Parents.insert(parentKey);
    if (!IsItemClass(cls) || playlist)
        return;
    ItemClasses.insert(cls);
    for (auto [field, value] : {std::pair{GroupField::Creator, creator},
                                {GroupField::Genre, genre},
                                {GroupField::Album, album}}) {
        // The sets drop duplicates, so many tracks of one album leave one entry.
        if (!value.empty())
            Values.emplace(cls, field, std::string(value));
    }
}

}  // namespace kivo::catalog
