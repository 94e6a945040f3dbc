#pragma once

// What changed in the catalog that a player can see, gathered between two
// looks: the content directory turns it into its update ids (which
// containers changed, and how many changes there were).
//
// The store records every row it inserts or deletes. Nothing else it writes
// shows in a Browse: folder times, update tags and update ids are not shown,
// and the child count a container is shown with is what its Browse lists.
//
// Thread-safety: plain data; the store fills its journal under its own lock.

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "server/catalog/catalog_row.h"

namespace kivo::catalog {

struct CatalogChanges {
    // Rows inserted or deleted.
    uint64_t Count = 0;
    // Containers (keys) whose children were inserted or deleted.
    std::set<int32_t> Parents;
    // Classes of the item rows inserted or deleted (playlist rows left out).
    std::set<int32_t> ItemClasses;
    // (class, field, value) of those item rows, for Creator, Genre and Album;
    // empty values are left out, as they form no group.
    std::set<std::tuple<int32_t, GroupField, std::string>> Values;

    bool Empty() const { return Count == 0; }

    // The facts of one row inserted or deleted.
    void NoteRow(int32_t parentKey, int32_t cls, bool playlist, std::string_view creator,
                 std::string_view genre, std::string_view album);
};

}  // namespace kivo::catalog
