#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/http/thumbnail_items.h"
#include "server/library/property_extractor.h"

// The thumbnails of the catalog's items, made when a player first asks for
// one and kept as files in a folder beside the catalog: "<key>.jpg", or an
// empty "<key>.jpg" for an item whose picture made none (a broken cover is
// not read again). Never written into a shared folder. A file goes when its
// item's row is deleted (Forget, called by the catalog's removal listener),
// and at start every file whose item is gone (rows deleted while the server
// was not running), so the folder holds no more than the catalog's items.
//
// The picture is an item's own (a cover in its tags, a photo) or its
// folder's cover file, as the stored line says (metadata/album_art.h); it is
// made into a thumbnail in extractor processes (the thumbnail task), so a
// hostile picture is bounded as metadata reading is (time, bytes read) and
// can only end an extractor. Only pictures inside the shared folders are
// read.
//
// Threads: one of its own ("kivo-thumbnails") makes the thumbnails, removes
// the files of deleted items and runs the callbacks of Make, all in the
// order asked; it owns the extractor processes. Find, Make and Forget may be
// called from any thread (Forget under the catalog's lock: it only queues).
// Stop (or the destructor) ends the thread; callbacks not yet run are
// dropped. The catalog must outlive the cache.
namespace kivo::library {

class ThumbnailCache final : public http::ThumbnailSource {
  public:
    // `folder`: a system path ending in "/", made (mode 0700) when missing.
    // The settings' task is set to the thumbnail task.
    ThumbnailCache(catalog::CatalogStore& catalog, std::string folder,
                   ExtractorSettings settings = {});
    ~ThumbnailCache() override;
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    State Find(int32_t key, std::string& path) const override;
    // Items waiting beyond kMaxWaiting are not taken on: `done` runs at once.
    void Make(int32_t key, std::function<void()> done) override;
    void Forget(std::span<const int32_t> keys);
    void Stop();

    // Thumbnails waiting to be made, at most.
    static constexpr std::size_t kMaxWaiting = 256;
    // Extractor processes making them.
    static constexpr unsigned kWorkers = 2;

    // The folder's file of an item.
    std::string PathOf(int32_t key) const;

  private:
    void Run(ExtractorSettings settings);
    // Removes the files of items that have no row (or a row that is no item).
    void Sweep();
    // The extractor request for an item's thumbnail; none without a picture.
    std::optional<std::string> RequestFor(int32_t key);
    void Store(int32_t key, const std::string& jpeg);

    catalog::CatalogStore& catalog_;
    const std::string folder_;
    std::atomic<bool> abort_{false};  // tells the extractor's waits to give way

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stop_ = false;
    std::deque<int32_t> queue_;                                      // keys to make, oldest first
    std::map<int32_t, std::vector<std::function<void()>>> waiting_;  // callbacks by key
    std::vector<int32_t> removals_;                                  // keys whose files go

    std::thread thread_;  // last: started once the members above exist
};

}  // namespace kivo::library
