#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// What the last rescan pass did, for `kivo-config status` and the log: when
// it started, how long it took, how much it saw and how it ended.
//
// Thread safety: PassOutcome is plain data. PassRecord may be used from any
// thread: the pass thread writes it, configuration calls read copies of it.
namespace kivo::library {

enum class PassResult {
    kNone,         // no pass has ended since the server started
    kCompleted,    // every shared folder was examined; the catalog matches the disk
    kInterrupted,  // a shared-folder change or stop made the pass give way
    kFailed,       // a catalog write failed (disk full, read-only): `error` says which
};

// "none", "completed", "interrupted" or "failed".
const char* PassResultName(PassResult result);

struct PassOutcome {
    PassResult result = PassResult::kNone;
    std::chrono::system_clock::time_point start{};  // wall clock, when the pass began
    std::chrono::milliseconds length{0};            // from its start to its end
    int64_t foldersSeen = 0;  // folder rows examined (walked or found unchanged)
    int64_t filesSeen = 0;    // files met by the walks (new, known or skipped)
    int64_t filesAdded = 0;   // item rows inserted
    // Files catalogued from their names because reading their metadata
    // exceeded the time or byte bound (or made the reader fail); remembered
    // so that later passes do not read them again until they change.
    int64_t filesUnread = 0;
    // Files skipped because another program changed them moments ago (still
    // being written); a later pass catalogues them once they have settled.
    int64_t filesUnsettled = 0;
    // Known files read once more because older readers had described them
    // (read_again.h); their rows kept their keys.
    int64_t filesReadAgain = 0;
    std::string error;  // empty unless result is kFailed
};

// What the pass under way has seen so far, counted as PassOutcome counts
// them: the pass thread raises the counters as it goes, any thread reads them.
struct PassProgress {
    std::atomic<int64_t> foldersSeen{0};
    std::atomic<int64_t> filesSeen{0};
};

// The outcome of the last pass that ended, and whether one is running now.
class PassRecord {
  public:
    void PassStarted();  // also sets the progress counters back to 0
    void PassEnded(const PassOutcome& outcome);

    PassOutcome Last() const;
    bool Running() const;
    PassProgress& Progress() { return progress_; }
    const PassProgress& Progress() const { return progress_; }

  private:
    PassProgress progress_;
    mutable std::mutex mutex_;  // guards last_ and running_
    PassOutcome last_;
    bool running_ = false;
};

}  // namespace kivo::library
