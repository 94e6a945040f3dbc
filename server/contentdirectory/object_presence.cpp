/*
 * Checks an identifier that is already taken apart against the catalog, so that a row is accepted
 * only where the identifier places it. NamedObjectExists picks the rule by form. Forms that end in
 * a row fetch it by key and compare its parent, class, playlist mark or field with what the
 * container part demands, while the others are settled from the request alone. Nothing is kept
 * between calls.
 */
#include "server/contentdirectory/object_presence.h"

#include <optional>
#include <string_view>

#include "server/contentdirectory/container_tree.h"

namespace kivo::contentdirectory {

namespace {

// A null result and a result already at its end both become none, so callers see one kind of
// absence. The row is returned by value and stays usable after the statement object is gone.
// ParseObjectID refuses numbers above 2147483647, so the cast to a signed key loses nothing for
// parsed identifiers.
std::optional<catalog::CatalogRow> RowOf(catalog::CatalogStore& catalog, uint32_t key) {
    auto rows = catalog.SelectByKey(static_cast<int32_t>(key));
    if (!rows || rows->AtEnd())
        return std::nullopt;
    return rows->Row();
}

// The catalog's NOCASE comparison: ASCII letters fold, every other byte is
// compared as it is.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Only bytes 65 to 90 move, by 32, so "AC/DC" equals "ac/dc". The UTF-8 bytes of "É" and "é"
    // stay different.
    const auto fold = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The reference points into the row passed in, so that row must outlive its use.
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
    // Containers 1, 6, 9 and 11 list by class, not by parent, so they must be handled before the
    // parent test below. 1/42 holds for an item row 42 under whatever parent, provided it is not
    // marked as a playlist.
    if (container == kAllMediaKey)
        return catalog::IsItemClass(row->Class) && !row->Playlist;
    if (const auto cls = ClassListedBy(container))
        return row->Class == *cls && !row->Playlist;
    if (IsGroupCategory(container))
        return false;  // its items are named through their group
    return row->ParentKey == static_cast<int32_t>(container);
}

// N/"V"/K.
bool RowInGroup(catalog::CatalogStore& catalog, const ObjectRef& request) {
    // GroupCategoryOf fills both variables; they are read only after it has returned true.
    catalog::GroupField field;
    int32_t cls = 0;
    if (!request.ItemKey || !GroupCategoryOf(request.ContainerNumber, field, cls))
        return false;
    const auto row = RowOf(catalog, *request.ItemKey);
    return row && row->Class == cls && !row->Playlist &&
           EqualsNoCase(FieldOf(*row, field), request.Name);
}

}  // namespace

bool NamedObjectExists(catalog::CatalogStore& catalog, const ObjectRef& request) {
    switch (request.Form) {
        case 1:
            return PlaylistListedIn(catalog, request);
        case 2: {
            if (!request.ItemKey || !PlaylistListedIn(catalog, request))
                return false;
            const auto row = RowOf(catalog, *request.ItemKey);
            return row && row->ParentKey == static_cast<int32_t>(request.PlaylistKey);
        }
        case 3:
            // With a value, only the category number is tested: 7/"x" passes and 6/"x" does not,
            // both without a catalog lookup.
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
