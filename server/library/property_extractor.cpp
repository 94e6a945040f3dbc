/*
 * Feeds paths to helper processes over pipes and turns their framed answers into property sets,
 * falling back to reading in the caller's thread when no helper works. Submit only queues a job;
 * work moves forward when TryTakeOldest or TakeOldest calls Pump, which dispatches, polls, reads
 * answers and retires failed processes. Each job is shared between order_, which fixes the order
 * of results, and either unsent_ or one worker's batch, so marking it done there makes it visible
 * to TakeReady. Answers carry no path: they are matched to requests by position, so a batch must
 * stay in the order it was sent. Once inProcess_ is set it stays set, and Pump then reads one file
 * per call.
 */
#include "server/library/property_extractor.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/log.h"
#include "server/metadata/metadata_extraction.h"

extern char** environ;

namespace kivo::library {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Log;
using platform::LogLevel;

constexpr const char* kExtractorName = "kivo-media-extractor";

// Paths sent to one process ahead of its answers. A batch keeps the process
// busy between two looks of the owner at the pipes and lets it wake once per
// several files; it stays far below what a pipe holds.
constexpr std::size_t kBatch = 16;

std::chrono::milliseconds Remaining(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now)
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

metadata::MediaPropertySet FileLevelOnly(const std::string& path) {
    metadata::MediaPropertySet set;
    metadata::AddFileLevelProperties(set, path);
    return set;
}

// Puts a waitpid status into words for the log. No status means the process could not be collected
// within the wait.
std::string DescribeStatus(std::optional<int> status) {
    if (!status)
        return "its extractor did not end";
    if (WIFSIGNALED(*status))
        return std::string("its reader ended the extractor (") + strsignal(WTERMSIG(*status)) + ")";
    if (WIFEXITED(*status))
        return "its reader ended the extractor (status " + std::to_string(WEXITSTATUS(*status)) +
               ")";
    return "its reader ended the extractor";
}

}  // namespace

std::string ExtractorProgram() {
    // An empty variable counts as unset.
    if (const char* named = std::getenv("KIVO_EXTRACTOR"); named != nullptr && *named != '\0')
        return named;
    char self[PATH_MAX];
    // readlink does not end the text with a zero byte, so only `length` says where the path stops.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string beside;
    if (length > 0) {
        std::string_view path(self, static_cast<std::size_t>(length));
        // Keeps the slash: /opt/app/bin/server gives /opt/app/bin/ plus the extractor's name.
        beside = std::string(path.substr(0, path.rfind('/') + 1)) + kExtractorName;
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
#ifdef KIVO_HELPER_DIR
    return std::string(KIVO_HELPER_DIR "/") + kExtractorName;
#else
    // Handed back even when it is not executable or is empty: starting it then fails in
    // StartWorker, which logs the path and leads to reading in process.
    return beside;
#endif
}

unsigned PropertyExtractor::DefaultWorkers() {
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 cores give
    // 4.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// The later initialisers read settings_, not the parameter, which has been moved from; this relies
// on settings_ being declared first. No process starts here, the first Dispatch with waiting files
// does that.
PropertyExtractor::PropertyExtractor(ExtractorSettings settings, const std::atomic<bool>* abort)
    : settings_(std::move(settings)),
      abort_(abort),
      workerCount_(settings_.workers != 0 ? settings_.workers : DefaultWorkers()),
      program_(settings_.program.empty() ? ExtractorProgram() : settings_.program) {}

PropertyExtractor::~PropertyExtractor() {
    // All are killed before any is waited for, so they end side by side and share one deadline
    // instead of adding up their waits.
    for (Worker& worker : workers_)
        ::kill(worker.pid, SIGKILL);
    const Clock::time_point deadline = Clock::now() + kReapWait;
    for (Worker& worker : workers_) {
        // A pidfd becomes readable when its process ends, which gives waitpid the time limit it
        // lacks. Without a pidfd the waitpid below blocks until the killed process is gone.
        if (worker.pidfd.valid()) {
            struct pollfd exited {
                worker.pidfd.get(), POLLIN, 0
            };
            ::poll(&exited, 1, static_cast<int>(Remaining(deadline, Clock::now()).count()));
        }
        int status = 0;
        if (::waitpid(worker.pid, &status, worker.pidfd.valid() ? WNOHANG : 0) == 0)
            Log(LogLevel::kWarning, "Metadata extractor %d did not end when killed", worker.pid);
    }
}

// Sends nothing yet. The same job goes into both queues: order_ keeps its place among the results,
// unsent_ its place among the requests.
void PropertyExtractor::Submit(std::string path) {
    auto job = std::make_shared<Job>();
    job->path = std::move(path);
    order_.push_back(job);
    unsent_.push_back(std::move(job));
}

bool PropertyExtractor::TakeReady(Result& result) {
    // Only the front counts: a later file that another process finished first waits here until
    // every earlier one is done.
    if (order_.empty() || !order_.front()->done)
        return false;
    JobPtr job = std::move(order_.front());
    order_.pop_front();
    result.path = std::move(job->path);
    result.properties = std::move(job->properties);
    result.unread = job->unread;
    return true;
}

bool PropertyExtractor::TryTakeOldest(Result& result) {
    if (order_.empty())
        return false;
    if (TakeReady(result))
        return true;
    // A zero wait sends and collects what can move now without blocking on the pipes.
    Pump(std::chrono::milliseconds(0));
    return TakeReady(result);
}

bool PropertyExtractor::TakeOldest(Result& result) {
    for (;;) {
        if (order_.empty())
            return false;
        if (TakeReady(result))
            return true;
        // Checked after TakeReady, so a result that is already there is still handed out when the
        // flag is set.
        if (abort_ != nullptr && abort_->load())
            return false;
        // The short wait bounds how long a set abort flag goes unnoticed; the loop then pumps
        // again.
        Pump(kAbortCheck);
    }
}

void PropertyExtractor::DiscardAll() {
    // Jobs already sent stay in their worker's batch, since their answers will still arrive and
    // must be matched by position. The mark keeps RetireWorker from giving them to a fresh
    // process.
    for (const JobPtr& job : order_)
        job->discarded = true;
    order_.clear();
    unsent_.clear();
}

void PropertyExtractor::Pump(std::chrono::milliseconds wait) {
    Dispatch(wait.count() > 0);
    if (inProcess_) {
        ExtractInProcess();
        return;
    }
    if (workers_.empty())
        return;

    // Wait for answers, room in a pipe, or the earliest deadline.
    Clock::time_point now = Clock::now();
    // Shortened below to the nearest deadline of a busy worker, so a stuck file is noticed on time
    // even during a longer wait.
    std::chrono::milliseconds timeout = wait;
    std::vector<struct pollfd> fds;
    fds.reserve(workers_.size() * 2);
    for (Worker& worker : workers_) {
        // Two entries per worker: answers at 2 * i, requests at 2 * i + 1. The loop after poll
        // depends on this layout, so workers_ must not change in between.
        fds.push_back({worker.answers.get(), POLLIN, 0});
        // POLLOUT is asked for only while bytes are left over; a pipe with room is always writable
        // and would end every poll at once.
        fds.push_back(
            {worker.requests.get(), static_cast<short>(worker.unsent.empty() ? 0 : POLLOUT), 0});
        if (!worker.batch.empty())
            timeout = std::min(timeout, Remaining(worker.frontSince + settings_.timeBound, now));
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR)
        Log(LogLevel::kWarning, "Waiting for the metadata extractors failed: %s",
            std::strerror(errno));

    // Failures are gathered first and retired afterwards, because RetireWorker erases from
    // workers_ and would shift the indexes in use. An empty reason means the process ended or its
    // answers were unusable.
    std::vector<std::pair<std::size_t, std::string>> failed;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        Worker& worker = workers_[i];
        if (ready > 0 && (fds[2 * i + 1].revents & (POLLOUT | POLLERR)) != 0)
            FlushRequests(worker);
        if (ready > 0 && (fds[2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadAnswers(worker);
            if (!worker.answers.valid())
                failed.emplace_back(i, "");
        }
    }
    // Taken again after the reading, so an answer that has just arrived saves its worker and
    // restarts the clock for the next file.
    now = Clock::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const Worker& worker = workers_[i];
        if (!worker.answers.valid() || worker.batch.empty() ||
            now < worker.frontSince + settings_.timeBound)
            continue;
        failed.emplace_back(i, "reading it took longer than " +
                                   std::to_string(settings_.timeBound.count()) + " ms");
    }
    // Highest index first, so the lower ones stay valid.
    std::sort(failed.begin(), failed.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    failed.erase(std::unique(failed.begin(), failed.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 failed.end());
    for (const auto& [index, why] : failed)
        RetireWorker(index, why.empty() ? nullptr : why.c_str());
    // Fills the room that answers made and passes on the files of retired workers, without waiting
    // for the next call.
    Dispatch(wait.count() > 0);
}

void PropertyExtractor::Dispatch(bool eager) {
    if (unsent_.empty() || inProcess_)
        return;
    // Never more processes than waiting files: two files start at most two, even when four are
    // allowed. A failed start is no harm while another worker runs.
    while (workers_.size() < workerCount_ && workers_.size() < unsent_.size()) {
        if (!StartWorker())
            break;
    }
    if (workers_.empty()) {
        inProcess_ = true;
        return;
    }
    for (Worker& worker : workers_) {
        if (unsent_.empty())
            break;
        // Up to kBatch unanswered files per process. A busy one with 10 has room for 6, under half
        // a batch, and is skipped unless `eager`; with 8 it has room for 8 and is filled if at
        // least 8 files wait.
        const std::size_t room = kBatch - std::min(kBatch, worker.batch.size());
        // Between waits, a busy process gets more only as a batch worth a
        // wake-up; an idle one gets whatever there is.
        if (room == 0 ||
            (!eager && !worker.batch.empty() && (room < kBatch / 2 || unsent_.size() < kBatch / 2)))
            continue;
        // The time bound starts now only for an idle process; in a busy one the clock belongs to
        // the file already at the front.
        if (worker.batch.empty())
            worker.frontSince = Clock::now();
        for (std::size_t n = 0; n < room && !unsent_.empty(); ++n) {
            JobPtr job = std::move(unsent_.front());
            unsent_.pop_front();
            AppendFrame(worker.unsent, job->path);
            worker.batch.push_back(std::move(job));
        }
        FlushRequests(worker);
    }
}

bool PropertyExtractor::StartWorker() {
    int requestPipe[2];
    int answerPipe[2];
    if (::pipe2(requestPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(answerPipe, O_CLOEXEC) != 0) {
        ::close(requestPipe[0]);
        ::close(requestPipe[1]);
        return false;
    }
    // Owned from here on, so every return closes them. The child's two ends must close in the
    // server too: while it held the write end of the answers, the end of the process would never
    // show as end of file.
    platform::UniqueFd childIn(requestPipe[0]);
    platform::UniqueFd requests(requestPipe[1]);
    platform::UniqueFd answers(answerPipe[0]);
    platform::UniqueFd childOut(answerPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps these two ends as
    // its standard input and output while the originals close.
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    // Sockets, the catalog and every other descriptor stay with the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked mask and ignored signals are inherited through exec. The child starts with nothing
    // blocked and with these three signals at their default action.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string maxBytes = std::to_string(settings_.byteBound);
    const std::string parent = std::to_string(::getpid());
    std::vector<const char*> argv{program_.c_str(), "--max-bytes", maxBytes.c_str(), "--parent",
                                  parent.c_str()};
    // The metadata task goes without its option: every extractor knows it.
    if (!IsMetadataTask()) {
        argv.push_back("--task");
        argv.push_back(settings_.task.c_str());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno.
    const int error = ::posix_spawn(&pid, program_.c_str(), &actions, &attributes,
                                    const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        Log(LogLevel::kError,
            "Cannot start the metadata extractor '%s': %s; metadata is read inside the server, "
            "without a bound",
            program_.c_str(), std::strerror(error));
        return false;
    }
    ++startedProcesses_;
    ::fcntl(requests.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(answers.get(), F_SETFL, O_NONBLOCK);

    Worker worker;
    worker.pid = pid;
    // Where the call fails this holds no valid descriptor, and the waits fall back to a blocking
    // waitpid.
    worker.pidfd = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    worker.requests = std::move(requests);
    worker.answers = std::move(answers);
    workers_.push_back(std::move(worker));
    return true;
}

void PropertyExtractor::FlushRequests(Worker& worker) {
    // A write may take only part of the bytes; the rest stays at the front of `unsent`, so a frame
    // split between two writes continues where it stopped.
    while (!worker.unsent.empty()) {
        const ssize_t written =
            ::write(worker.requests.get(), worker.unsent.data(), worker.unsent.size());
        if (written < 0) {
            // EAGAIN: the pipe is full, POLLOUT says when to go on. Any other
            // error means the process is gone; its answers pipe says so.
            if (errno == EINTR)
                continue;
            return;
        }
        worker.unsent.erase(0, static_cast<std::size_t>(written));
    }
}

void PropertyExtractor::ReadAnswers(Worker& worker) {
    // Remembered rather than acted on at once: answers written before the process ended are still
    // in `received` and are counted first.
    bool ended = false;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(worker.answers.get(), chunk, sizeof chunk);
        if (length > 0) {
            worker.received.Append(chunk, static_cast<std::size_t>(length));
            continue;
        }
        if (length < 0 && errno == EINTR)
            continue;
        ended = length == 0 || errno != EAGAIN;
        break;
    }
    // The greeting comes before any frame. A program that ends without it or sends something else
    // switches the whole extractor to reading in process.
    if (!worker.helloSeen) {
        std::string hello;
        if (!worker.received.TakeRaw(kExtractorHello.size(), hello)) {
            if (ended) {
                Log(LogLevel::kError,
                    "The metadata extractor '%s' ended before it was ready; metadata is read "
                    "inside the server, without a bound",
                    program_.c_str());
                inProcess_ = true;
                worker.answers.reset();
            }
            return;
        }
        if (hello != kExtractorHello) {
            Log(LogLevel::kError,
                "'%s' is no metadata extractor of this server; metadata is read inside the "
                "server, without a bound",
                program_.c_str());
            inProcess_ = true;
            // Closing the answers is how this method reports a failed worker: Pump checks for it
            // and retires the worker.
            worker.answers.reset();
            return;
        }
        worker.helloSeen = true;
    }
    std::string payload;
    for (;;) {
        const FrameBuffer::Next next = worker.received.Pop(payload);
        if (next == FrameBuffer::Next::kNeedMore)
            break;
        std::optional<metadata::MediaPropertySet> set;
        // A frame with no request waiting for it leaves `set` empty as well and is treated like a
        // broken one.
        if (next == FrameBuffer::Next::kFrame && !worker.batch.empty())
            set = DecodePropertySet(payload);
        if (!set) {
            // An answer that does not parse: the stream cannot be trusted.
            worker.answers.reset();
            return;
        }
        JobPtr job = std::move(worker.batch.front());
        worker.batch.pop_front();
        // The next file in the batch is being read from now on, so each file gets the full bound:
        // with 10 s each, a batch of 16 may take up to 160 s without a kill.
        worker.frontSince = Clock::now();
        // A set without any keys is the answer for a file that could not be read; the process
        // itself goes on working.
        if (set->Keys().empty()) {
            job->unread = true;
            job->properties = FailedAnswer(job->path);
        } else {
            job->properties = std::move(*set);
        }
        job->done = true;
    }
    if (ended)
        worker.answers.reset();
}

void PropertyExtractor::RetireWorker(std::size_t index, const char* why) {
    // Moved out before the erase, so the batch outlives the slot and the pipes close when this
    // method returns.
    Worker worker = std::move(workers_[index]);
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(index));
    ::kill(worker.pid, SIGKILL);
    std::optional<int> status;
    if (worker.pidfd.valid()) {
        struct pollfd exited {
            worker.pidfd.get(), POLLIN, 0
        };
        ::poll(&exited, 1, static_cast<int>(kReapWait.count()));
    }
    int code = 0;
    // For a process that had already ended, the kill changes nothing and its own exit status is
    // what gets described.
    if (::waitpid(worker.pid, &code, worker.pidfd.valid() ? WNOHANG : 0) == worker.pid)
        status = code;
    if (worker.batch.empty())
        return;
    if (inProcess_) {
        // The extractor never worked; the files go to the fallback.
        for (auto it = worker.batch.rbegin(); it != worker.batch.rend(); ++it)
            unsent_.push_front(std::move(*it));
        return;
    }
    // Answers come in order, so the oldest unanswered file is the one being read. With A, B, C
    // sent and A answered, B is blamed and C is sent again.
    JobPtr culprit = std::move(worker.batch.front());
    worker.batch.pop_front();
    const std::string reason = why != nullptr ? std::string(why) : DescribeStatus(status);
    if (IsMetadataTask()) {
        Log(LogLevel::kWarning,
            "Metadata of '%s' not read: %s; it is catalogued by its name until it changes",
            culprit->path.c_str(), reason.c_str());
    } else {
        Log(LogLevel::kWarning, "The %s task failed for '%s': %s", settings_.task.c_str(),
            culprit->path.c_str(), reason.c_str());
    }
    culprit->unread = true;
    culprit->properties = FailedAnswer(culprit->path);
    culprit->done = true;
    // The rest of the batch was never started; a fresh process reads it.
    for (auto it = worker.batch.rbegin(); it != worker.batch.rend(); ++it) {
        if (!(*it)->discarded)
            unsent_.push_front(std::move(*it));
    }
}

void PropertyExtractor::ExtractInProcess() {
    // Files already handed to a process that turned out not to work come
    // back here too, through RetireWorker.
    for (std::size_t i = workers_.size(); i-- > 0;)
        RetireWorker(i, nullptr);
    if (unsent_.empty())
        return;
    // One file per call, so TakeOldest can look at its abort flag between files.
    JobPtr job = std::move(unsent_.front());
    unsent_.pop_front();
    // A function from the settings comes first, even for the metadata task. Another task without
    // one cannot be done here, and its request comes back unread with an empty set.
    if (settings_.inProcess)
        job->properties = settings_.inProcess(job->path);
    else if (IsMetadataTask())
        job->properties = metadata::CreateMediaPropertySet(job->path);
    else
        job->unread = true;
    job->done = true;
}

metadata::MediaPropertySet PropertyExtractor::FailedAnswer(const std::string& request) const {
    // A failed file of the metadata task still gets its file-level values; a request of another
    // task is not a path, so nothing can be filled in.
    return IsMetadataTask() ? FileLevelOnly(request) : metadata::MediaPropertySet{};
}

}  // namespace kivo::library
