#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/metadata/media_property_set.h"

// Builds the property sets of files on helper threads, so that reading the
// files (tags, picture headers) overlaps with the catalog work of the walk
// and uses every core. Results come back in the order the files were given.
//
// Thread safety: Submit, TryTakeOldest, TakeOldest, Pending and DiscardAll
// belong to the one thread that owns the extractor (the walk); the helper
// threads are internal. Each property set is made and filled on one helper
// thread and handed over whole.
namespace kivo::library {

class PropertyExtractor {
  public:
    struct Result {
        std::string path;
        metadata::MediaPropertySet properties;
    };

    // workers: helper threads, started at the first Submit.
    explicit PropertyExtractor(unsigned workers);
    ~PropertyExtractor();  // drops what is not started, waits for what is
    PropertyExtractor(const PropertyExtractor&) = delete;
    PropertyExtractor& operator=(const PropertyExtractor&) = delete;

    // Helpers for this machine: one per core, at least one, at most four.
    static unsigned DefaultWorkers();

    void Submit(std::string path);
    std::size_t Pending() const { return pending_; }
    // The oldest result if it is ready; false otherwise or when none is pending.
    bool TryTakeOldest(Result& result);
    // Waits for the oldest result; false when none is pending.
    bool TakeOldest(Result& result);
    // Forgets every pending file (waits for those already being read).
    void DiscardAll();

  private:
    struct Job {
        std::string path;
        metadata::MediaPropertySet properties;
        bool done = false;
    };

    void Work();
    bool TakeLocked(std::unique_lock<std::mutex>& lock, bool wait, Result& result);

    const unsigned workerCount_;
    std::vector<std::thread> workers_;
    std::size_t pending_ = 0;  // owner thread only: jobs submitted and not taken

    std::mutex mutex_;  // guards queue_, nextToStart_, stopping_ and every Job's fields
    std::condition_variable workAvailable_;
    std::condition_variable jobDone_;
    std::deque<std::shared_ptr<Job>> queue_;  // submitted and not taken, oldest first
    std::size_t nextToStart_ = 0;             // index in queue_ of the first job not started
    bool stopping_ = false;
};

}  // namespace kivo::library
