#pragma once

// The update ids of the content directory: SystemUpdateID, and the update id
// of every container, which control points compare with what they cached.
//
// Counting: each change the catalog gathered (a row inserted or deleted, a
// child count changed) adds one to SystemUpdateID when it is published, and
// every container that change touched gets the SystemUpdateID of that
// publication as its own update id. A container is touched when its children
// were inserted or deleted (a folder, the shared-folders container), when it
// lists the changed item (All Media, the class's "All" container, the item's
// group in each category and the category itself, whose listing shows the
// group's child count), and when it lists one of those containers, whose
// child count it shows. Publications come at most once per moderation
// interval, so the ids and the events move together.
//
// Keeping: a container row keeps its update id in the catalog's UpdateID
// column, written before the publication's event leaves, so the ids never go
// back across restarts: SystemUpdateID starts from the highest id stored.
// A group container has no row: its id is kept in memory, and after a restart
// a group not yet changed answers its category's id, which is never lower
// than the last id the group had (every change of a group is a change of its
// category).
//
// Thread-safety: Publish runs on one thread at a time (the chain thread);
// SystemUpdateID and ContainerUpdateID may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/object_id.h"

namespace kivo::contentdirectory {

// One publication: the new SystemUpdateID and the ContainerUpdateIDs text.
struct UpdatePublication {
    uint32_t SystemUpdateID = 0;
    // "id,updateID,id,updateID", ids as players see them; a "," or "\" in an
    // id is escaped with "\", as comma-separated UPnP values are.
    std::string ContainerUpdateIDs;
};

class UpdateCounters {
  public:
    // Starts from the highest id the catalog keeps; changes the catalog
    // gathered before are dropped (the ids stand for the catalog as it is).
    explicit UpdateCounters(catalog::CatalogStore& catalog);
    UpdateCounters(const UpdateCounters&) = delete;
    UpdateCounters& operator=(const UpdateCounters&) = delete;

    uint32_t SystemUpdateID() const { return systemUpdateId_.load(); }

    // Takes the catalog's gathered changes, counts them, writes the touched
    // containers' ids and makes them durable. None when nothing changed.
    std::optional<UpdatePublication> Publish();

    // The update id a Browse of `request` answers: a container's own (a
    // catalog container, a category, a group), SystemUpdateID for an item or
    // an identifier that names nothing.
    uint32_t UpdateIDOf(const ObjectRef& request);

  private:
    catalog::CatalogStore& catalog_;
    std::atomic<uint32_t> systemUpdateId_{0};
    std::mutex groupsMutex_;  // guards groups_
    // Update ids of group containers changed since the start, by their
    // identifier folded to lower case (the catalog groups without regard to
    // case).
    std::unordered_map<std::string, uint32_t> groups_;
};

// The containers a set of changes touches: catalog containers (folders, the
// fixed containers, the categories) by key, and group containers by their
// identifier as players see it. `parentOf` gives the key of the container
// that lists a catalog container (none for a row that is gone). Pure.
struct TouchedContainers {
    std::set<int32_t> Keys;
    std::set<std::string> Groups;
};
using ParentOf = std::function<std::optional<int32_t>(int32_t key)>;
TouchedContainers ContainersTouchedBy(const catalog::CatalogChanges& changes,
                                      const ParentOf& parentOf);

// "id,updateID,id,updateID" of the pairs, in their order; "," and "\" in an
// id are escaped with "\". Pure.
std::string FormatContainerUpdateIDs(
    const std::vector<std::pair<std::string, uint32_t>>& containers);

// A catalog text as a player reads it from DIDL-Lite: UTF-8 kept, bytes that
// are not UTF-8 read as ISO-8859-1, control characters other than tab, line
// feed and carriage return left out. Pure.
std::string PlayerText(std::string_view text);

}  // namespace kivo::contentdirectory
