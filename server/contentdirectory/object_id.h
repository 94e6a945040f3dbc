#pragma once

// Object identifiers of the content directory: how an identifier a control
// point sends is taken apart, and how the identifiers, parent identifiers and
// reference identifiers of the objects in an answer are formed.
//
// The six identifier forms (N, P, K decimal numbers, V a column value):
//   0  N           the catalog row N (root, plain containers, folders, items)
//   1  N//P        playlist container P seen inside container N
//   2  N//P/K      row K seen inside playlist container P inside N
//   3  N or N/"V"  category container N (1, 5 to 12), or its group of value V
//   4  N/K         row K seen inside container N
//   5  N/"V"/K     row K seen inside the group V of category N
//
// Every function here is pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::contentdirectory {

// What a Browse asks for: the object named by the identifier itself, or the
// objects listed in the container it names. The values are the BrowseQuery
// kinds (0 metadata, 1 children).
enum class BrowseKind { Metadata = 0, Children = 1 };

// The fixed container tree (seed rows of the catalog).
inline constexpr uint32_t kRootKey = 0;
inline constexpr uint32_t kAllMediaKey = 1;
inline constexpr uint32_t kAlbumsKey = 5;
inline constexpr uint32_t kAllAudioKey = 6;
inline constexpr uint32_t kArtistsKey = 7;
inline constexpr uint32_t kAudioGenresKey = 8;
inline constexpr uint32_t kAllPicturesKey = 9;
inline constexpr uint32_t kVideoCreatorsKey = 10;
inline constexpr uint32_t kAllVideoKey = 11;
inline constexpr uint32_t kVideoGenresKey = 12;
inline constexpr uint32_t kSharedFoldersKey = 13;

// Longest identifier and longest group value a request may carry.
inline constexpr size_t kMaxObjectIdLength = 307;
inline constexpr size_t kMaxNameLength = 255;

// An identifier taken apart.
struct ObjectRef {
    int Form = 0;                     // 0 to 5, the forms above
    uint32_t ContainerNumber = 0;     // N
    std::string Name;                 // V of forms 3 and 5, else empty
    uint32_t PlaylistKey = 0;         // P of forms 1 and 2
    std::optional<uint32_t> ItemKey;  // K of forms 2, 4 and 5

    bool operator==(const ObjectRef&) const = default;
};

// True for the numbers that always name category containers (1, 5 to 12).
bool IsCategoryNumber(uint32_t number);

// True for the categories that list one group container per value (5, 7, 8,
// 10, 12).
bool IsGroupCategory(uint32_t number);

// Takes an identifier apart. Identifiers the six forms cannot represent are
// refused (none): an empty or non-decimal number part ("abc", "12x", "+5"),
// a number above 2147483647 (catalog keys are signed 32-bit), a group value
// without its closing quote or longer than kMaxNameLength, an identifier
// longer than kMaxObjectIdLength, or anything after the last number.
// A group value may itself hold "/" and quotes (artists such as AC/DC): the
// value runs to the last quote that ends the identifier or precedes "/K".
std::optional<ObjectRef> ParseObjectID(std::string_view id);

// The facts of a described catalog row that its identifiers depend on.
struct RowFacts {
    int32_t Key = 0;
    int32_t ParentKey = 0;
    int32_t Class = 0;  // catalog class code 1 to 7
};

// Identifier of a row: metadata kind names the object the request named;
// children kind names a row listed in the container the request named.
// "-1" (with a warning trace) when no identifier can be formed.
std::string GetObjectID(const RowFacts& row, const ObjectRef& request, BrowseKind kind);

// Identifier of a group container of value `value` listed in the group
// category the request names: N/"V".
std::string GetGroupObjectID(std::string_view value, const ObjectRef& request);

// Parent identifier of a described row; "-1" (with a warning trace) when none
// can be formed. The root's parent is its ParentKey, -1.
std::string GetParentID(const RowFacts& row, const ObjectRef& request, BrowseKind kind);

// Reference identifier of an item: its own key, for the metadata of an item
// named by forms 2, 4 and 5 and for every item a listing names so (items
// listed in a plain container, a playlist container, a category or a group);
// none otherwise (the metadata of the item's own key), and never for
// containers.
std::optional<std::string> GetRefID(const RowFacts& row, const ObjectRef& request, BrowseKind kind);

// The identifier text of form 3 with a name, or form 5: N/"V" and N/"V"/K.
std::string FormatGroupID(uint32_t number, std::string_view value);

}  // namespace kivo::contentdirectory
