#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "server/library/extraction_wire.h"
#include "server/library/extraction_worker.h"
#include "server/metadata/media_property_set.h"

// Builds the property sets of files in extractor processes, so that reading
// the files (tags, stream and picture headers) overlaps with the catalog work
// of the walk, uses every core, and is bounded: a library that spins forever
// or crashes on a file cannot be stopped inside a thread, but a process can
// be killed. Results come back in the order the files were given.
//
// Design: a few persistent extractor processes (kivo-media-extractor), each
// fed a batch of paths over a pipe and answering in order; the owner's calls
// pump the pipes (no threads of its own). A file that takes longer than the
// time bound gets its process killed; a file whose reading makes the process
// end (the extractor's byte bound, or a crash) likewise. Such a file comes
// back with only the values its name and the file system give, marked
// `unread`; the other files of that process's batch go to a fresh process.
// When no extractor can be started (a broken installation), files are read
// in the owner's thread, unbounded, and the log says so once.
//
// Stop: the owner's waits give way within kAbortCheck once its abort flag is
// set; the destructor kills the processes and waits for each at most
// kReapWait, so neither a pass nor a stop waits without bound on a reader.
//
// Thread safety: every member belongs to the one thread that owns the
// extractor (a pass). The extractor processes die with that thread, so the
// owner must destroy the extractor before its thread ends.
namespace kivo::library {

struct ExtractorSettings {
    // The extractor program; empty: ExtractorProgram() decides.
    std::string program;
    // Longest time one file may take in an extractor.
    std::chrono::milliseconds timeBound{10000};
    // Most bytes an extractor may read for one file (0: no bound).
    uint64_t byteBound = 64u << 20;
    // Extractor processes; 0: one per core, at least one, at most four.
    unsigned workers = 0;
    // What the processes do (extraction_worker.h): the metadata of paths, or
    // another task, whose requests are then texts of that task and whose
    // answers come back as the task's property sets. A request that fails
    // comes back `unread` with an empty set.
    std::string task{kMetadataTask};
    // Where no extractor can be started: the task's function, run in the
    // owner's thread (empty for the metadata task: the readers).
    ExtractFunction inProcess;
};

// Where the extractor program is: the KIVO_EXTRACTOR environment variable
// when set, else kivo-media-extractor beside the running program (the
// executable's real folder), else in the installed helper folder.
std::string ExtractorProgram();

class PropertyExtractor {
  public:
    struct Result {
        std::string path;
        metadata::MediaPropertySet properties;
        // Reading the metadata exceeded a bound or ended its reader: only the
        // file-level values (name, size, time, type) are known.
        bool unread = false;
    };

    // abort (may be null): while set, TakeOldest gives way instead of waiting.
    explicit PropertyExtractor(ExtractorSettings settings,
                               const std::atomic<bool>* abort = nullptr);
    ~PropertyExtractor();  // kills the extractors, each waited for at most kReapWait
    PropertyExtractor(const PropertyExtractor&) = delete;
    PropertyExtractor& operator=(const PropertyExtractor&) = delete;

    static unsigned DefaultWorkers();
    static constexpr std::chrono::milliseconds kAbortCheck{100};
    static constexpr std::chrono::milliseconds kReapWait{2000};

    void Submit(std::string path);
    std::size_t Pending() const { return order_.size(); }
    // The oldest result if it is ready; false otherwise or when none is pending.
    bool TryTakeOldest(Result& result);
    // Waits for the oldest result (at most about the time bound per file
    // ahead of it); false when none is pending or the abort flag is set.
    bool TakeOldest(Result& result);
    // Forgets every pending file; what extractors are reading is dropped when
    // it comes back.
    void DiscardAll();

    // Extractor processes started so far, replacements included (tests).
    unsigned StartedProcesses() const { return startedProcesses_; }

  private:
    struct Job {
        std::string path;
        metadata::MediaPropertySet properties;
        bool done = false;
        bool unread = false;
        bool discarded = false;
    };
    using JobPtr = std::shared_ptr<Job>;  // shared by the order queue and a worker's batch

    struct Worker {
        pid_t pid = -1;
        platform::UniqueFd pidfd;     // to wait for the process with a bound
        platform::UniqueFd requests;  // write end of the process's standard input
        platform::UniqueFd answers;   // read end of its standard output
        FrameBuffer received;
        std::string unsent;  // request bytes the pipe has not taken yet
        bool helloSeen = false;
        std::deque<JobPtr> batch;  // sent and not answered, oldest first
        // When the oldest of the batch became the one being read.
        std::chrono::steady_clock::time_point frontSince;
    };

    // Sends waiting jobs, reads answers, enforces the time bound; waits at
    // most `wait` for something to arrive.
    void Pump(std::chrono::milliseconds wait);
    void Dispatch(bool eager);
    bool StartWorker();
    void ReadAnswers(Worker& worker);
    void FlushRequests(Worker& worker);
    // The process failed on its oldest job (killed for the time bound, or it
    // ended): that job is unread, the rest go back to the front of the queue.
    void RetireWorker(std::size_t index, const char* why);
    void ExtractInProcess();
    bool TakeReady(Result& result);

    const ExtractorSettings settings_;
    const std::atomic<bool>* abort_;
    const unsigned workerCount_;
    std::string program_;
    bool IsMetadataTask() const { return settings_.task == kMetadataTask; }
    // What a request that failed comes back with.
    metadata::MediaPropertySet FailedAnswer(const std::string& request) const;

    bool inProcess_ = false;  // no extractor could be started
    unsigned startedProcesses_ = 0;

    std::deque<JobPtr> order_;   // submitted and not taken, oldest first
    std::deque<JobPtr> unsent_;  // not yet given to a process, oldest first
    std::vector<Worker> workers_;
};

}  // namespace kivo::library
