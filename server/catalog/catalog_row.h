#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The values of one MediaItems row and the small words the queries take.
// Plain data: a value may be used by one thread at a time.
namespace kivo::catalog {

// Class codes of the `Class` column. 1 to 3 are containers, 4 to 7 items.
inline constexpr int32_t kClassFolder = 1;             // shared folder or subfolder
inline constexpr int32_t kClassPlaylistContainer = 2;  // never inserted by the server
inline constexpr int32_t kClassFixedContainer = 3;     // the seed rows 0 to 13
inline constexpr int32_t kClassImage = 4;
inline constexpr int32_t kClassAudio = 5;
inline constexpr int32_t kClassVideo = 6;
inline constexpr int32_t kClassOther = 7;

constexpr bool IsContainerClass(int32_t cls) {
    return cls >= kClassFolder && cls <= kClassFixedContainer;
}
constexpr bool IsItemClass(int32_t cls) {
    return cls >= kClassImage && cls <= kClassOther;
}

// The same sets as conditions on the `Class` column, for statement texts.
// Item rows:
inline constexpr const char* kItemClassCondition = "Class BETWEEN 4 AND 7";
// Rows of any of the seven classes:
inline constexpr const char* kCatalogClassCondition = "Class BETWEEN 1 AND 7";
// Rows a search can find: folders, playlist containers and items (not the
// fixed containers):
inline constexpr const char* kFoundClassCondition = "Class IN (1, 2, 4, 5, 6, 7)";
// Containers a search descends into: folders and playlist containers.
inline constexpr const char* kDescendedClassCondition = "Class IN (1, 2)";
static_assert(kClassFolder == 1 && kClassPlaylistContainer == 2 && kClassFixedContainer == 3 &&
                  kClassImage == 4 && kClassOther == 7,
              "the class conditions name the codes by their numbers");

// Keys of the delivered seed rows; every inserted row gets a key above kHighestSeedKey.
inline constexpr int32_t kRootKey = 0;
inline constexpr int32_t kSharedFoldersKey = 13;
inline constexpr int32_t kHighestSeedKey = 13;

// Longest texts InsertRow stores, in characters (UTF-8 sequences are never split).
inline constexpr std::size_t kMaxTitleCharacters = 80;
inline constexpr std::size_t kMaxCreatorCharacters = 50;  // also Genre and Album

// One MediaItems row as the store delivers it, fields in column order.
// Text is passed through unchanged (catalog form UTF-8, or the 8-bit bytes of
// tag texts). Each text carries whether the column was read as NULL; NULL
// reads as the empty text, and CatalogRowSet::Normalize clears the flags of
// the four descriptive texts.
struct CatalogRow {
    int32_t Key = 0;
    int32_t ParentKey = 0;
    std::string Title;
    bool TitleIsNull = false;
    std::string Creator;
    bool CreatorIsNull = false;
    std::string Genre;
    bool GenreIsNull = false;
    std::string Album;
    bool AlbumIsNull = false;
    int32_t Class = 0;
    bool Playlist = false;
    std::string Deserialization;  // child count of a container, StoredMetadataLine of an item
    bool DeserializationIsNull = false;
    std::string Path;
    bool PathIsNull = false;
    int32_t UpdateID = 0;
    // Last-write time of the file or folder, UTC seconds since 1970 (to the
    // second; 1 January 1900 is -2208988800). 0 with DateTIsNull when the row
    // holds no readable date.
    std::time_t DateT = 0;
    // The fraction of the second, 0 to 999,999,999: folder times keep the
    // file system's full resolution; item times and older rows have none.
    int32_t DateTNanoseconds = 0;
    bool DateTIsNull = false;
    int32_t UpdateTag = 0;
};

// One row of a grouping query: a distinct value of the grouped column and the
// number of rows of the queried class carrying it.
struct GroupRow {
    std::string Value;
    bool ValueIsNull = false;
    int32_t Count = 0;
};

// Sort word: up to four keys, the first in the lowest byte; per byte bits 0-6
// the column code (SortColumn), bit 7 descending. 0 means no order.
// Example: 0x8302 = Title ascending, then Creator descending.
using SortSpec = uint32_t;

enum class SortColumn : uint8_t { Key = 1, Title = 2, Creator = 3, Genre = 4, Album = 5 };
inline constexpr uint8_t kSortDescending = 0x80;

// Appends one key to a sort word (in the first free byte); a full word is returned unchanged.
constexpr SortSpec AddSortKey(SortSpec spec, SortColumn column, bool descending) {
    for (int i = 0; i < 4; ++i) {
        if (((spec >> (8 * i)) & 0x7Fu) == 0) {
            uint32_t byte = static_cast<uint32_t>(column) | (descending ? kSortDescending : 0u);
            return spec | (byte << (8 * i));
        }
    }
    return spec;
}

// Condition on the Playlist column. The content directory always passes ExcludePlaylists.
enum class PlaylistFilter : int32_t { Any = 0, OnlyPlaylists = 1, ExcludePlaylists = 2 };

// Text column of SelectByField and SelectGroups.
enum class GroupField : int32_t { Title = 1, Creator = 2, Genre = 3, Album = 4 };

class KeySet;

// A value bound to one "?" of a statement that RunRowQuery runs: a number, a
// text, or a key set for kKeyInFunction (search_index.h), shared with the
// statement while it runs.
using QueryValue = std::variant<int64_t, std::string, std::shared_ptr<const KeySet>>;

// What a query function (CatalogStore::DefineQueryFunction) answers: NULL, a
// number or a text.
using QueryFunctionValue = std::variant<std::monostate, int64_t, std::string>;

// Result of CountItemsByClass: rows of class 5, 4, 6 and 7, and folder rows
// (class 1).
struct ItemClassCounts {
    int32_t Audio = 0;
    int32_t Image = 0;
    int32_t Video = 0;
    int32_t Other = 0;
    int32_t Folder = 0;
};

// The catalog's date text "YYYY-MM-DD HH:MM:SS" (UTC) of a time; "" for a
// time outside the years 1 to 9999, which the catalog stores as NULL. A
// non-zero fraction of the second is appended as ".nnnnnnnnn" (nine digits,
// a form SQLite's date functions read too).
std::string FormatCatalogDate(std::time_t utc, int32_t nanoseconds = 0);

// Reads a date text as the library forms it: "YYYY-MM-DD HH:MM:SS",
// "YYYY-MM-DD HH:MM", "YYYY-MM-DD", or "MM-DD-YYYY" with an optional time
// ("01-01-1900" marks a new shared folder). Anything else (the empty text,
// "Invalid DateTime") is nullopt.
std::optional<std::time_t> ParseCatalogDate(std::string_view text);

// A time to the nanosecond.
struct CatalogTime {
    std::time_t seconds = 0;
    int32_t nanoseconds = 0;
    bool operator==(const CatalogTime&) const = default;
};

// As ParseCatalogDate, with the fraction a time with seconds may carry
// ("YYYY-MM-DD HH:MM:SS.n" with one to nine digits).
std::optional<CatalogTime> ParseCatalogTime(std::string_view text);

}  // namespace kivo::catalog
