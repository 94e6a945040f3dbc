#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "server/catalog/catalog_store.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/library/ingest.h"
#include "server/library/property_extractor.h"

// The items that older readers described, read once more by today's, so
// that a user who upgrades sees film durations, photo dates, covers and
// thumbnails without waiting for each file to change.
//
// Which rows: those whose stored line names an older readers' revision
// (catalog/stored_metadata_line.h) for a kind of file whose readers have changed
// since. The catalog keeps them in its ReadAgain table (catalog/read_again.h):
// a look through every item row fills it once per readers' revision, and its
// triggers add whatever an older server writes later.
//
// A row read again keeps its key, parent and path (players keep bookmarks
// and playlists by object id): it is rewritten in place with the values the
// file gives now. The work is done in the background passes, after their
// walks, in batches through the pass's extractor processes (so the bounds of
// metadata reading hold); it gives way as a walk does, and what is left
// waits for the next pass. A pass with nothing queued asks the catalog one
// small question.
//
// Runs on: a pass thread holding updateLock.
namespace kivo::library {

// True when the readers of the line's revision stored fewer or other values
// for a file of that path than today's: every item before revision 3
// (TagLib's tags, films, EXIF, covers), and WebP and HEIF photos of revision 3
// (their thumbnails).
bool DescribedByOlderReaders(const catalog::StoredMetadataLine& line, std::string_view path);

// Once per readers' revision: when the catalog was last looked through by
// older readers (catalog::CatalogStore::ReadersRevision), queues every item
// row DescribedByOlderReaders and notes kReadersRevision. A catalog that a
// server of later readers looked through gets this revision noted instead,
// and nothing queued: the rows this server writes are then looked at again
// by the later one. Returns the rows queued.
int64_t QueueItemsOfOlderReaders(catalog::CatalogStore& catalog);

struct ReadAgainOutcome {
    int64_t filesRead = 0;  // rows rewritten
    bool aborted = false;   // gave way to abortUpdate (or a failed write): the rest waits
};

// Reads the queued items again and rewrites their rows. A file still being
// written (settings.settleTime) stays queued for a later pass; a row that is
// gone, or a file that is gone or empty (the walk takes its row), leaves the
// queue.
ReadAgainOutcome ReadItemsAgain(catalog::CatalogStore& catalog,
                                const std::atomic<bool>& abortUpdate, PropertyExtractor& extractor,
                                const WalkSettings& settings);

}  // namespace kivo::library
