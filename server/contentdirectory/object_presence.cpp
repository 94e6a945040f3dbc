/*
 * Checks against the catalog that the row an identifier ends in is really listed by the container
 * written before it. NamedObjectExists picks the rule by form; the helpers load the rows by key
 * and compare parent, class, playlist mark or field value with the request. No state is kept, and
 * a lookup costs at most two reads by key.
 */
#include "server/contentdirectory/object_presence.h"

#include <optional>
#include <string_view>

#include "server/contentdirectory/container_tree.h"
#include "server/net/text_codec.h"

namespace kivo::contentdirectory {

namespace {

std::optional<catalog::CatalogRow> RowOf(catalog::CatalogStore& catalog, uint32_t key) {
    // A failed read and a missing key both come back as none, so the checks answer false for
    // either. The cast loses nothing for keys from ParseObjectID, which stop at 2147483647.
    auto rows = catalog.SelectByKey(static_cast<int32_t>(key));
    if (!rows || rows->AtEnd())
        return std::nullopt;
    return rows->Row();
}

// The result refers into the row, which must outlive its use.
const std::string& FieldOf(const catalog::CatalogRow& row, catalog::GroupField field) {
    switch (field) {
        case catalog::GroupField::Creator:
            return row.Creator;
        case catalog::GroupField::Genre:
            return row.Genre;
        case catalog::GroupField::Album:
            return row.Album;
        case catalog::GroupField::Title:
            break;
    }
    return row.Title;
}

// The item class a category lists by number (6, 9, 11), or none.
std::optional<int32_t> ClassListedBy(uint32_t category) {
    switch (category) {
        case kAllAudioKey:
            return catalog::kClassAudio;
        case kAllPicturesKey:
            return catalog::kClassImage;
        case kAllVideoKey:
            return catalog::kClassVideo;
        default:
            return std::nullopt;
    }
}

// N//P: P is a playlist container whose parent is N.
bool PlaylistListedIn(catalog::CatalogStore& catalog, const ObjectRef& request) {
    const auto playlist = RowOf(catalog, request.PlaylistKey);
    return playlist && playlist->Class == catalog::kClassPlaylistContainer &&
           playlist->ParentKey == static_cast<int32_t>(request.ContainerNumber);
}

// N/K.
bool RowListedIn(catalog::CatalogStore& catalog, uint32_t container, uint32_t key) {
    const auto row = RowOf(catalog, key);
    if (!row)
        return false;
    if (container == kAllMediaKey)
        return catalog::IsItemClass(row->Class) && !row->Playlist;
    // The class decides here, not the parent: an audio item stored deep in a folder tree is still
    // listed in 6.
    if (const auto cls = ClassListedBy(container))
        return row->Class == *cls && !row->Playlist;
    if (IsGroupCategory(container))
        return false;  // its items are named through their group
    // For plain containers the direct parent must match; a row two levels down is refused.
    return row->ParentKey == static_cast<int32_t>(container);
}

// N/"V"/K.
bool RowInGroup(catalog::CatalogStore& catalog, const ObjectRef& request) {
    catalog::GroupField field;
    int32_t cls = 0;
    // field has no value until GroupCategoryOf sets it, so this test has to precede the row checks
    // that read field and cls.
    if (!request.ItemKey || !GroupCategoryOf(request.ContainerNumber, field, cls))
        return false;
    const auto row = RowOf(catalog, *request.ItemKey);
    return row && row->Class == cls && !row->Playlist &&
           net::NetEqualsIgnoreCase(FieldOf(*row, field), request.Name);
}

}  // namespace

bool NamedObjectExists(catalog::CatalogStore& catalog, const ObjectRef& request) {
    switch (request.Form) {
        case 1:
            return PlaylistListedIn(catalog, request);
        case 2: {
            // Both links must hold: 4//20/7 needs playlist container 20 with parent 4, and row 7
            // with parent 20.
            if (!request.ItemKey || !PlaylistListedIn(catalog, request))
                return false;
            const auto row = RowOf(catalog, *request.ItemKey);
            return row && row->ParentKey == static_cast<int32_t>(request.PlaylistKey);
        }
        case 3:
            return request.Name.empty() || IsGroupCategory(request.ContainerNumber);
        case 4:
            return request.ItemKey &&
                   RowListedIn(catalog, request.ContainerNumber, *request.ItemKey);
        case 5:
            return IsGroupCategory(request.ContainerNumber) && RowInGroup(catalog, request);
        default:
            return true;
    }
}

}  // namespace kivo::contentdirectory
