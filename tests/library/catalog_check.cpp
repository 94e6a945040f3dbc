/*
 * Compares the catalog with the disk in both directions and reports each difference as text. A
 * recursive walk gathers what the catalog should hold, and one query gathers what it does hold.
 * Both maps are keyed by the full path string, so a path has to be spelled alike on both sides to
 * match. The first comparison goes from disk to rows and checks their contents, the second finds
 * rows with nothing on disk.
 */
#include "tests/library/catalog_check.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "server/catalog/stored_metadata_line.h"
#include "server/library/ingest.h"

namespace kivo::test {

namespace {

namespace fs = std::filesystem;

struct OnDisk {
    bool folder = false;
    int64_t size = 0;
    int32_t items = 0;  // folders: non-empty files directly inside
    struct timespec time {};
};

// Adds `folder` itself before its entries, so an empty folder is expected in the catalog too. If
// stat fails, its time stays zero.
void Collect(const fs::path& folder, std::map<std::string, OnDisk>& disk) {
    OnDisk& self = disk[folder.string()];
    self.folder = true;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        self.time = st.st_mtim;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Skipping comes before the recursion, so a folder with such a name is left out with
        // everything below it.
        if (library::IsInvalidName(name))
            continue;
        if (entry.is_directory()) {
            Collect(entry.path(), disk);
        } else if (entry.is_regular_file() && entry.file_size() > 0) {
            disk[entry.path().string()] = {false, static_cast<int64_t>(entry.file_size()), 0, {}};
            // Subfolders do not count: two songs beside a folder of three give 2 here and 3 there.
            ++disk[folder.string()].items;
        }
    }
}

}  // namespace

std::vector<std::string> CatalogDiskDifferences(catalog::CatalogStore& catalog,
                                                const std::string& root, std::size_t limit) {
    std::vector<std::string> differences;
    // Differences past the limit are dropped while the comparison runs on.
    auto note = [&](const std::string& text) {
        if (differences.size() < limit)
            differences.push_back(text);
    };

    std::map<std::string, OnDisk> disk;
    Collect(root, disk);

    std::map<std::string, catalog::CatalogRow> rows;
    std::map<int32_t, std::string> pathOfKey;
    auto set = catalog.RunRowQuery("SELECT * FROM MediaItems WHERE Key > 13;");
    // A query that fails gives no rows, so everything on disk is then reported as missing.
    for (; set && !set->AtEnd(); set->MoveNext()) {
        const catalog::CatalogRow& row = set->Row();
        // The first row of a path is the one compared later, but the keys of both are kept for the
        // parent check.
        if (!rows.emplace(row.Path, row).second)
            note("twice in the catalog: " + row.Path);
        pathOfKey[row.Key] = row.Path;
    }

    for (const auto& [path, entry] : disk) {
        const auto found = rows.find(path);
        if (found == rows.end()) {
            note("missing from the catalog: " + path);
            continue;
        }
        const catalog::CatalogRow& row = found->second;
        if (entry.folder) {
            if (row.Class != catalog::kClassFolder) {
                note("not a folder row: " + path);
                continue;
            }
            if (row.Deserialization != std::to_string(entry.items))
                note("count " + row.Deserialization + " instead of " + std::to_string(entry.items) +
                     ": " + path);
            if (row.DateTIsNull || row.DateT != entry.time.tv_sec ||
                row.DateTNanoseconds != entry.time.tv_nsec)
                note("folder time not written: " + path);
            continue;
        }
        if (!catalog::IsItemClass(row.Class)) {
            note("not an item row: " + path);
            continue;
        }
        const std::string parent = fs::path(path).parent_path().string();
        const auto parentPath = pathOfKey.find(row.ParentKey);
        if (parentPath == pathOfKey.end() || parentPath->second != parent)
            note("under the wrong row: " + path);
        // A line that cannot be parsed counts as a size that was not stored.
        const auto line = catalog::ParseStoredMetadataLine(row.Deserialization);
        if (!line || line->filesize != entry.size)
            note("size not stored: " + path);
    }
    for (const auto& [path, row] : rows) {
        if (!disk.contains(path))
            note("in the catalog, not on disk: " + path);
    }
    return differences;
}

}  // namespace kivo::test
