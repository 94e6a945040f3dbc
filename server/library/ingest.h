#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/catalog/catalog_store.h"
#include "server/library/pass_outcome.h"
#include "server/library/property_extractor.h"

// Item ingestion: turns what a folder holds on disk into catalog rows.
//
// A walk creates a folder row for each subfolder it has not seen and an item
// row (with its stored metadata line) for each non-empty file it has not
// seen, recursing into new subfolders, and writes each walked folder's item
// count. Files already in the catalog are never read again. A symbolic link
// is catalogued (and a link to a folder followed) only when its target lies
// inside a shared folder; links leading elsewhere are skipped with a line in
// the log.
//
// A folder row created by a walk has no time until every entry of the folder
// is in the catalog: its time is written after the last of its rows, so a
// crash or a failed write at any moment leaves it without a time, and the
// next pass walks it again. The same holds for the walked folder's own row,
// whose time the caller writes (CheckSharedFolders).
//
// Thread safety: a walk runs on one thread (a rescan thread holding the
// update lock); the catalog serialises its own statements. abortUpdate may be
// set from any thread; the walk tests it before each directory entry.
namespace kivo::library {

// Size of the path buffers, terminator included: a full path (catalog form)
// of more than kPathBufferSize - 1 bytes is refused (the entry is skipped and
// the trace says so), never cut, because a cut path would name another file
// and the catalog's Path column keeps no more.
inline constexpr std::size_t kPathBufferSize = 2048;

// Text of the message shown for a skipped dot-name during an interactive walk
// (formatted with the name); the server writes it to standard error as
// "Information: <text>" and goes on at once.
inline constexpr const char* kInvalidNameMessage =
    "The following file has been ignored because its name is invalid: %s";

// The date text of a folder row for a new shared folder, so that the next
// pass sees the folder as changed; also put back on a folder whose walk was
// cut short, so that the next pass walks it again.
inline constexpr const char* kUnscannedDateText = "01-01-1900";
inline constexpr std::time_t kUnscannedDate = -2208988800;  // 1900-01-01 00:00:00 UTC

// UpdateTag of an item row catalogued from its name because reading its
// metadata exceeded the bounds; later passes leave it until it changes.
inline constexpr int32_t kUpdateTagUnread = 3;

// How a walk treats what changes while it looks.
struct WalkSettings {
    // A file changed less than this long ago is still being written by some
    // program: it is left for a later pass (and its folder gets no time), so
    // the catalog never describes, nor players stream, a file cut short.
    std::chrono::nanoseconds settleTime{0};
    // A folder whose time lies less than this before the moment the walk
    // looked at it gets no time either: a file added in the same tick of the
    // file system's clock (two seconds on FAT) would leave that time as it was.
    std::chrono::nanoseconds racyWindow{0};
    // Called with each folder's path (catalog form) just before the walk
    // lists it, so that a watch set there misses no change made after the
    // listing. It answers names of files in that folder known to be whole
    // (see IngestFolder's `wholeFiles`). May be empty.
    std::function<std::set<std::string>(const std::string& folder)> listing;
};

// Whether a file or folder time is old enough to rely on, `window` before now.
bool HasSettled(const struct timespec& time, std::chrono::nanoseconds window);

// True for a name that the walk skips as invalid: its last "." is its first
// character (".", ".profile"; not "..", ".notes.txt").
bool IsInvalidName(std::string_view name);

// Full path of an entry: folder path, "/" and name, without a second "/" when
// the folder path already ends with one (the root "/").
std::string JoinPath(std::string_view folder, std::string_view name);

// The row whose Path equals the path byte for byte. The catalog's own path
// lookup ignores letter case, but on Linux "Song.mp3" and "song.mp3" are two
// files, so the walk and the rescan need the exact row.
std::optional<catalog::CatalogRow> FindRowByExactPath(catalog::CatalogStore& catalog,
                                                      std::string_view path);

// The values of a file's item row, as a walk inserts it and as a row read
// again is rewritten: title, creator and album from the tags or the name
// (control characters taken out), genre, class, the stored line and the
// file's time. `folderCover`: the file's folder holds a cover file, which
// its songs and films without a picture of their own show.
struct ItemRowValues {
    std::string title;
    std::string creator;
    std::string genre;
    std::string album;
    int32_t itemClass = 0;
    std::string line;
    std::string date;
    int64_t filesize = -1;  // 0 for an empty file, -1 for one gone or unreadable
};
ItemRowValues ItemRowValuesOf(const metadata::MediaPropertySet& properties, bool folderCover);

// One folder a walk listed (or, for a walk of named entries, looked into),
// as its caller needs it to follow the folder up.
struct FolderWalked {
    std::string path;  // catalog form
    int32_t key = 0;
    struct timespec time {};   // the folder's time, taken before the listing
    bool timeSettled = false;  // that time was old enough to keep (racyWindow)
    // Every entry met is in the catalog or named in `young`, and the walk
    // was not cut short: the catalog holds the folder as listed.
    bool handled = false;
    // Files left to settle (still being written as far as the walk can tell).
    std::set<std::string> young;
    // The latest time among them.
    struct timespec youngest {};
};

// Deletes every row below `key`, depth first; the row `key` itself stays.
void DeleteSubtree(catalog::CatalogStore& catalog, int32_t key);

// What a walk did, for its caller.
struct IngestResult {
    int32_t folderKey = 0;   // key of the walked folder's row (0 if none could be made)
    int32_t itemCount = -1;  // count written to that row; -1 when the folder could not be listed
    bool aborted = false;    // abortUpdate cut the walk (or a walk below it) short
    // A catalog write failed during the walk (it was cut short then too).
    bool failed = false;
    // Every entry of the walked folder itself is in the catalog: no file was
    // left unsettled and no row failed. Its time may be written.
    bool complete = false;
    // Over the whole walk, subfolders included: folders listed, files met
    // (new or known), item rows inserted.
    int64_t foldersSeen = 0;
    int64_t filesSeen = 0;
    int64_t filesAdded = 0;
    int64_t filesUnread = 0;     // catalogued from their names (bound exceeded)
    int64_t filesUnsettled = 0;  // left for a later pass (still being written)
    // Rows of named entries that are gone (`onlyNames` only).
    int64_t rowsRemoved = 0;
    // The folders listed, in the order their walks ended (the walked
    // folder last).
    std::vector<FolderWalked> folders;
};

// Walks the folder at `path` (catalog form) and, recursively, every subfolder
// it has not seen.
//   key:   with a title, the key of the parent under which the folder's row is
//          found or created; without a title, the key of the folder's own row.
//   title: the folder's name (catalog form), or none.
//   interactive: whether skipped dot-names are reported on standard error.
// A walk cut short by abortUpdate still writes each level's count so far, and
// puts kUnscannedDate on the rows of the folders it left unfinished. New
// files are read (their property sets made) in extractor processes a little
// ahead of the walk; their rows are still inserted one by one in listing
// order. A walk ends early, as failed, when a catalog write fails.
// `progress`, when given, is raised as the walk goes: each subfolder listed
// (the folder itself is the caller's to count) and each file met.
IngestResult IngestFolder(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate,
                          int32_t key, std::optional<std::string_view> title, std::string_view path,
                          bool interactive, PassProgress* progress = nullptr);

// The same with the pass's extractor (kept for the whole pass, so its
// processes serve every folder) and walk settings. `wholeFiles`, when given,
// names files of the walked folder itself (not of its subfolders) that are
// known to be whole although they changed moments ago: the kernel reported
// them closed after writing, or moved in. They do not wait to settle, and
// such a file already catalogued is read again when its size or time
// changed. A folder named there was moved in: every file below it counts as
// whole.
// `onlyNames`, when given (no title then), names the entries of the folder
// to look at instead of listing it: those a watch reported changed. Each is
// handled as a listing would meet it, and the row of one that is gone, can
// no longer be read or leads outside the shares now goes (as PruneFolder
// finds it); entries not named are taken to be catalogued already, and the
// folder's count is taken from the catalog.
IngestResult IngestFolder(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate,
                          int32_t key, std::optional<std::string_view> title, std::string_view path,
                          bool interactive, PropertyExtractor& extractor,
                          const WalkSettings& settings, PassProgress* progress = nullptr,
                          const std::set<std::string>* wholeFiles = nullptr,
                          const std::set<std::string>* onlyNames = nullptr);

}  // namespace kivo::library
