/*
 * Brings item rows written by older metadata readers up to date in two steps that share a queue of
 * row keys kept in the catalog. The first step scans the item rows and queues the outdated ones,
 * then records the revision so that the scan is not repeated. The second takes the queue in
 * batches, submits the files to the extractor and rewrites each row from its result. Because the
 * queue is in the catalog, an interrupted run can be taken up by a later one.
 */
#include "server/library/read_again.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "server/metadata/album_art.h"
#include "server/metadata/media_type_table.h"

namespace kivo::library {

namespace {

using platform::Log;
using platform::LogLevel;

// Rows read again between two looks at the queue.
constexpr std::size_t kBatch = 64;

// Keeps the dot and ignores dots in folder names: "/a/film.mkv" gives ".mkv", "/a.b/film" gives
// nothing. The result points into the path and must not outlive it.
std::string_view ExtensionOf(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return path.substr(dot);
}

// The root keeps its slash: "/a.jpg" gives "/", while "/p/a.jpg" gives "/p".
std::string_view FolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Whether the folders hold a cover file, each listed once.
class FolderCovers {
  public:
    // The first answer for a folder is kept as long as this object lives, including the "no" given
    // for a folder that cannot be listed.
    bool Has(std::string_view folder) {
        const auto known = covers_.find(std::string(folder));
        if (known != covers_.end())
            return known->second;
        bool cover = false;
        if (auto entries = platform::ListDirectory(common::ToFileSystemForm(folder))) {
            cover = std::any_of(entries->begin(), entries->end(),
                                [](const platform::DirectoryEntry& entry) {
                                    return metadata::IsFolderCoverName(entry.name);
                                });
        }
        covers_.emplace(std::string(folder), cover);
        return cover;
    }

  private:
    std::map<std::string, bool, std::less<>> covers_;
};

// A file handed to the extractor, with the update tag its row had at that moment.
struct Queued {
    int32_t key = 0;
    int32_t updateTag = 0;
};

}  // namespace

bool DescribedByOlderReaders(const catalog::StoredMetadataLine& line, std::string_view path) {
    if (line.readers >= catalog::kReadersRevision)
        return false;
    if (line.readers < 3)
        return true;
    // Revision 3 read everything as today's readers do, except that it made
    // thumbnails of JPEG and PNG photos only.
    const std::string_view mimeType = metadata::MediaTypeTable::LookupMimeType(ExtensionOf(path));
    // At revision 3 a JPEG therefore gives false, while at revision 2 it has already given true
    // above.
    return metadata::HasThumbnailDecoder(mimeType) && mimeType != "image/jpeg" &&
           mimeType != "image/png";
}

int64_t QueueItemsOfOlderReaders(catalog::CatalogStore& catalog) {
    const int32_t revision = catalog.ReadersRevision();
    if (revision == catalog::kReadersRevision)
        return 0;
    if (revision > catalog::kReadersRevision) {
        catalog.SetReadersRevision(catalog::kReadersRevision);
        return 0;
    }
    std::vector<int32_t> keys;
    // The rows in the table's own order ("+Class" keeps the class indexes
    // out): found through an index they would be sorted by key in memory, all
    // of them, since temporary data stays in memory (catalog_store.cpp).
    if (auto rows = catalog.RunRowQuery("SELECT * FROM MediaItems WHERE +Class BETWEEN 4 AND 7 AND "
                                        "Playlist = 0 ORDER BY Key;")) {
        for (; !rows->AtEnd(); rows->MoveNext()) {
            const catalog::CatalogRow& row = rows->Row();
            const std::optional<catalog::StoredMetadataLine> line =
                catalog::ParseStoredMetadataLine(row.Deserialization);
            // A line that does not read back is an older reader's too.
            if (!line || DescribedByOlderReaders(*line, row.Path))
                keys.push_back(row.Key);
        }
    }
    // The keys go in before the revision. If noting them fails, the old revision stays and the
    // next call scans again; the other order could lose them for good.
    if (!catalog.NoteToReadAgain(keys) || !catalog.SetReadersRevision(catalog::kReadersRevision))
        return 0;
    if (!keys.empty()) {
        Log(LogLevel::kInfo,
            "%zu items were described by older readers; the passes read them again", keys.size());
    }
    return static_cast<int64_t>(keys.size());
}

ReadAgainOutcome ReadItemsAgain(catalog::CatalogStore& catalog,
                                const std::atomic<bool>& abortUpdate, PropertyExtractor& extractor,
                                const WalkSettings& settings) {
    ReadAgainOutcome outcome;
    const uint64_t failuresAtStart = catalog.WriteFailures();
    FolderCovers covers;
    int32_t after = 0;
    while (!outcome.aborted) {
        const std::vector<int32_t> keys = catalog.KeysToReadAgain(after, kBatch);
        if (keys.empty())
            break;
        // Files still being written stay queued, so the next request starts after this batch's
        // last key; otherwise the loop would keep fetching them.
        after = keys.back();
        std::vector<Queued> queued;
        for (int32_t key : keys) {
            if (abortUpdate) {
                outcome.aborted = true;
                break;
            }
            auto rows = catalog.SelectByKey(key);
            if (!rows || !catalog::IsItemClass(rows->Row().Class)) {
                catalog.ForgetReadAgain(key);
                continue;
            }
            // Copied, because the path and tag are needed after the query is released.
            const catalog::CatalogRow row = rows->Row();
            rows.reset();
            struct stat st {};
            const std::string path8 = common::ToFileSystemForm(row.Path, kPathBufferSize);
            if (::stat(platform::Latin1ToUtf8(path8).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                catalog.ForgetReadAgain(key);
                continue;
            }
            // Skipped without being forgotten, which is what leaves the key for a later pass.
            if (!HasSettled(st.st_mtim, settings.settleTime))
                continue;
            extractor.Submit(row.Path);
            queued.push_back({row.Key, row.UpdateTag});
        }
        // Results are matched to keys by order alone: one Submit for each entry above, one
        // TakeOldest for each entry here. A new early exit must keep the two in step.
        for (const Queued& item : queued) {
            PropertyExtractor::Result file;
            if (outcome.aborted || !extractor.TakeOldest(file)) {
                outcome.aborted = true;
                break;
            }
            const ItemRowValues row =
                ItemRowValuesOf(file.properties, covers.Has(FolderOf(file.path)));
            // Only the queue entry goes; the row itself is left as it was.
            if (row.filesize <= 0) {
                catalog.ForgetReadAgain(item.key);
                continue;
            }
            if (!catalog.RewriteItemRow(item.key, row.title, row.creator, row.genre, row.album,
                                        row.itemClass, row.line, row.date)) {
                catalog.ForgetReadAgain(item.key);
                continue;
            }
            // A row tagged 3 (unread) whose file can now be read goes back to 0, so
            // RecheckUnreadFiles no longer selects it. An unchanged tag costs no write.
            const int32_t tag = file.unread ? kUpdateTagUnread : 0;
            if (tag != item.updateTag)
                catalog.SetUpdateTag(item.key, tag);
            ++outcome.filesRead;
        }
        // Compared with the count at the start, so failures from before this call do not stop it.
        if (catalog.WriteFailures() != failuresAtStart)
            outcome.aborted = true;
    }
    // Files submitted but not taken would otherwise stay in the caller's extractor and be paired
    // with the wrong keys later.
    if (outcome.aborted)
        extractor.DiscardAll();
    return outcome;
}

}  // namespace kivo::library
