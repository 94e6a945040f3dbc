#include "server/contentdirectory/update_counters.h"

#include <algorithm>
#include <limits>

#include "common/utf8.h"
#include "platform/trace.h"
#include "server/contentdirectory/container_tree.h"

namespace kivo::contentdirectory {
namespace {

// The catalog keeps update ids in a signed 32-bit column.
constexpr uint32_t kHighestUpdateID = std::numeric_limits<int32_t>::max();

// The categories that ContainersTouchedBy tests against each changed field value; a category left
// out here never has its groups marked as touched.
constexpr uint32_t kGroupCategories[] = {kAlbumsKey, kArtistsKey, kAudioGenresKey,
                                         kVideoCreatorsKey, kVideoGenresKey};

// The "All" container of an item class; 0 for a class that has none.
uint32_t AllContainerOf(int32_t itemClass) {
    switch (itemClass) {
        case catalog::kClassAudio:
            return kAllAudioKey;
        case catalog::kClassImage:
            return kAllPicturesKey;
        case catalog::kClassVideo:
            return kAllVideoKey;
        default:
            return 0;
    }
}

// Changes ASCII letters only. Bytes of multi-byte UTF-8 sequences stay as they are, so a folded id
// remains well formed.
std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

}  // namespace

std::string PlayerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    common::ForEachUtf8Character(
        text, common::IllFormedParts::kEachByte,
        [&](char32_t c, std::string_view bytes) {
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += bytes;
        },
        [&](std::string_view bytes) {
            common::AppendUtf8(out, static_cast<unsigned char>(bytes[0]));
        });
    return out;
}

TouchedContainers ContainersTouchedBy(const catalog::CatalogChanges& changes,
                                      const ParentOf& parentOf) {
    TouchedContainers touched;
    for (int32_t key : changes.Parents) {
        if (key >= 0)
            touched.Keys.insert(key);
    }
    for (int32_t itemClass : changes.ItemClasses) {
        // Inserted for every changed class, also for one that has no "All" container of its own.
        touched.Keys.insert(static_cast<int32_t>(kAllMediaKey));
        if (const uint32_t all = AllContainerOf(itemClass); all != 0)
            touched.Keys.insert(static_cast<int32_t>(all));
    }
    for (const auto& [itemClass, field, value] : changes.Values) {
        for (uint32_t category : kGroupCategories) {
            catalog::GroupField categoryField;
            int32_t categoryClass = 0;
            // A category is touched only when both its field and its item class match the changed
            // value; the same field on another class belongs to a different category.
            if (!GroupCategoryOf(category, categoryField, categoryClass) ||
                categoryField != field || categoryClass != itemClass)
                continue;
            touched.Keys.insert(static_cast<int32_t>(category));
            touched.Groups.insert(PlayerText(FormatGroupID(category, value)));
        }
    }
    // The containers listing those show their child counts.
    std::set<int32_t> listing;
    for (int32_t key : touched.Keys) {
        if (const std::optional<int32_t> parent = parentOf(key); parent && *parent >= 0)
            listing.insert(*parent);
    }
    touched.Keys.merge(listing);
    return touched;
}

// Writes id and number pairs in one comma-separated list, with commas and backslashes inside an id
// escaped by a backslash. The ids "5" and "a,b", both at 7, give 5,7,a\,b,7.
std::string FormatContainerUpdateIDs(
    const std::vector<std::pair<std::string, uint32_t>>& containers) {
    std::string text;
    for (const auto& [id, updateId] : containers) {
        if (!text.empty())
            text += ',';
        for (char c : id) {
            if (c == ',' || c == '\\')
                text += '\\';
            text += c;
        }
        text += ',';
        text += std::to_string(updateId);
    }
    return text;
}

UpdateCounters::UpdateCounters(catalog::CatalogStore& catalog) : catalog_(catalog) {
    // What the catalog holds now is the state the stored ids stand for;
    // changes gathered before the counters existed are part of it.
    catalog_.TakeChanges();
    const int32_t highest = catalog_.HighestUpdateID();
    systemUpdateId_.store(highest > 0 ? static_cast<uint32_t>(highest) : 0);
}

std::optional<UpdatePublication> UpdateCounters::Publish() {
    const catalog::CatalogChanges changes = catalog_.TakeChanges();
    if (changes.Empty())
        return std::nullopt;
    const uint32_t before = systemUpdateId_.load();
    // Added in 64 bits so that the sum cannot wrap before it is capped: 2147483646 plus 5 changes
    // gives 2147483651, and the id becomes 2147483647. The cap also keeps the cast to int32_t
    // below from turning negative.
    const uint64_t counted = uint64_t{before} + changes.Count;
    // Past the highest id the catalog can keep the counter stays where it
    // is: going back to 0 would tell control points their old caches are new.
    const uint32_t id = static_cast<uint32_t>(std::min<uint64_t>(counted, kHighestUpdateID));
    if (counted > kHighestUpdateID)
        platform::Trace("SystemUpdateID has reached its highest value\n");

    const TouchedContainers touched =
        ContainersTouchedBy(changes, [this](int32_t key) -> std::optional<int32_t> {
            // A key without a row yields no parent, so a deleted container adds nothing to the
            // listing containers.
            auto rows = catalog_.SelectByKey(key);
            if (!rows)
                return std::nullopt;
            return rows->Row().ParentKey;
        });
    std::vector<std::pair<std::string, uint32_t>> listed;
    for (int32_t key : touched.Keys) {
        // A container deleted meanwhile has no id to tell.
        if (catalog_.SetUpdateID(key, static_cast<int32_t>(id)))
            listed.emplace_back(std::to_string(key), id);
    }
    {
        std::lock_guard lock(groupsMutex_);
        for (const std::string& group : touched.Groups) {
            // The map key is folded so that UpdateIDOf finds the group whatever the ASCII case of
            // the request, while the published list keeps the id's own spelling.
            groups_[FoldCase(group)] = id;
            listed.emplace_back(group, id);
        }
    }
    // The ids reach the file before any control point hears of them, so a
    // restart never answers lower ones.
    if (!catalog_.Flush())
        platform::Trace("Update ids could not be written into the catalog file\n");
    // Reached after a failed flush as well: the failure is only traced, and the new id still
    // counts and is published.
    systemUpdateId_.store(id);

    UpdatePublication publication;
    publication.SystemUpdateID = id;
    publication.ContainerUpdateIDs = FormatContainerUpdateIDs(listed);
    return publication;
}

// Picks the row key by the form of the reference: the container number for 0, the playlist key for
// 1, and for 3 the group's own id if the map has one.
uint32_t UpdateCounters::UpdateIDOf(const ObjectRef& request) {
    uint32_t key = request.ContainerNumber;
    switch (request.Form) {
        case 0:
            break;
        case 1:
            key = request.PlaylistKey;
            break;
        case 3:
            if (!request.Name.empty()) {
                std::lock_guard lock(groupsMutex_);
                const auto found =
                    groups_.find(FoldCase(FormatGroupID(request.ContainerNumber, request.Name)));
                // The constructor puts no groups into the map, so one that has not changed since
                // then is not found. It answers with the update id of its category's row, read
                // below once the lock is released.
                if (found != groups_.end())
                    return found->second;
            }
            break;
        default:
            // An item seen inside a container or group.
            return SystemUpdateID();
    }
    auto rows = catalog_.SelectByKey(static_cast<int32_t>(key));
    if (!rows || !catalog::IsContainerClass(rows->Row().Class))
        return SystemUpdateID();
    // A negative stored id becomes 0; cast directly, -1 would turn into 4294967295.
    return static_cast<uint32_t>(std::max(rows->Row().UpdateID, 0));
}

}  // namespace kivo::contentdirectory
