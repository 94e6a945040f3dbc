#include "server/library/extraction_worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/log.h"
#include "server/library/extraction_wire.h"

namespace kivo::library {

namespace {

using platform::Log;
using platform::LogLevel;

// How often the watchdog looks at the read counter while a file is being
// read. The kernel offers no wake-up for it, so it is sampled; a reader can
// overshoot the bound by what it reads in one period.
constexpr std::chrono::milliseconds kWatchdogPeriod{10};

// Bytes this process has read so far, from files and pipes alike; nullopt
// where the kernel keeps no such count.
std::optional<uint64_t> BytesRead() {
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[512];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    const std::string_view view(text, static_cast<std::size_t>(length));
    constexpr std::string_view kField = "rchar: ";
    const std::size_t at = view.find(kField);
    if (at == std::string_view::npos)
        return std::nullopt;
    uint64_t value = 0;
    const char* first = view.data() + at + kField.size();
    if (std::from_chars(first, view.data() + view.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

// Ends the process when the file being read has made it read more than the
// bound. The thread is started only when there is a bound and a counter.
class ByteWatchdog {
  public:
    explicit ByteWatchdog(uint64_t bound) : bound_(bound) {
        if (bound_ != 0 && BytesRead())
            thread_ = std::thread([this] { Run(); });
    }
    ~ByteWatchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    ByteWatchdog(const ByteWatchdog&) = delete;
    ByteWatchdog& operator=(const ByteWatchdog&) = delete;

    void FileStarted(std::string_view path) {
        if (!thread_.joinable())
            return;
        const uint64_t baseline = BytesRead().value_or(0);
        std::lock_guard lock(mutex_);
        path_.assign(path);
        baseline_ = baseline;
        busy_ = true;
        if (idle_)
            wake_.notify_one();
    }
    void FileEnded() {
        if (!thread_.joinable())
            return;
        std::lock_guard lock(mutex_);
        busy_ = false;
    }

  private:
    void Run() {
        ::pthread_setname_np(::pthread_self(), "kivo-watchdog");
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!busy_) {
                idle_ = true;
                wake_.wait(lock);
                idle_ = false;
                continue;
            }
            wake_.wait_for(lock, kWatchdogPeriod);
            if (stop_ || !busy_)
                continue;
            const std::optional<uint64_t> now = BytesRead();
            if (now && *now > baseline_ && *now - baseline_ > bound_) {
                Log(LogLevel::kWarning,
                    "Metadata of '%s' not read: the reader examined more than %llu bytes",
                    path_.c_str(), static_cast<unsigned long long>(bound_));
                // The reader cannot be stopped inside this process; the server
                // sees the process end and catalogues the file by its name.
                ::_exit(kExitByteBoundExceeded);
            }
        }
    }

    const uint64_t bound_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stop_ = false;
    bool busy_ = false;  // a file is being read
    bool idle_ = false;  // the thread waits for a file
    uint64_t baseline_ = 0;
    std::string path_;
    std::thread thread_;
};

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
    return !text.empty() &&
           std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
}

}  // namespace

int RunExtractionWorker(int in, int out, const ExtractFunction& extract, uint64_t maxBytesPerFile) {
    ByteWatchdog watchdog(maxBytesPerFile);
    FrameBuffer requests;
    std::string answers;
    std::string path;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t length = ::read(in, chunk, sizeof chunk);
        if (length == 0)
            return 0;
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        requests.Append(chunk, static_cast<std::size_t>(length));
        for (;;) {
            const FrameBuffer::Next next = requests.Pop(path);
            if (next == FrameBuffer::Next::kTooLarge)
                return 1;
            if (next == FrameBuffer::Next::kNeedMore)
                break;
            std::string answer;
            watchdog.FileStarted(path);
            try {
                answer = EncodePropertySet(extract(path));
            } catch (const std::exception& e) {
                // An empty answer tells the server the file could not be read.
                Log(LogLevel::kWarning, "Metadata of '%s' not read: %s", path.c_str(), e.what());
                answer.clear();
            }
            watchdog.FileEnded();
            // Each answer leaves before the next file is opened: should that
            // file hang, the server must know which one it is.
            AppendFrame(answers, answer);
            if (!WriteAll(out, answers))
                return 1;
            answers.clear();
        }
    }
}

int ExtractorMain(int argc, const char* const* argv, const ExtractFunction& extract) {
    return ExtractorMain(argc, argv, ExtractorTasks{{std::string(kMetadataTask), extract}});
}

int ExtractorMain(int argc, const char* const* argv, const ExtractorTasks& tasks) {
    uint64_t maxBytes = 0;
    uint64_t parent = 0;
    std::string_view task = kMetadataTask;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--task") {
            task = argv[i + 1];
            continue;
        }
        uint64_t value = 0;
        if (!ParseNumber(argv[i + 1], value)) {
            std::fprintf(stderr, "%s: bad value for %s\n", argv[0], argv[i]);
            return 2;
        }
        if (option == "--max-bytes") {
            maxBytes = value;
        } else if (option == "--parent") {
            parent = value;
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (parent != 0) {
        // A reader that spins must not outlive the server that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (static_cast<uint64_t>(::getppid()) != parent)
            return 1;
    }
    const auto chosen = tasks.find(task);
    if (chosen == tasks.end()) {
        std::fprintf(stderr, "%s: unknown task %.*s\n", argv[0], static_cast<int>(task.size()),
                     task.data());
        return 2;
    }
    if (!WriteAll(STDOUT_FILENO, kExtractorHello))
        return 1;
    return RunExtractionWorker(STDIN_FILENO, STDOUT_FILENO, chosen->second, maxBytes);
}

}  // namespace kivo::library
