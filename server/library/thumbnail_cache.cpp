/*
 * Makes small JPEGs for catalog items on one background thread and keeps each outcome as a file: a
 * file with bytes is a thumbnail, an empty one says the picture gave none, a missing one says
 * nothing is stored yet. Make queues a key with its callback; Run looks up the row, passes a
 * request to the extractor and stores the answer before calling back, so a callback can ask Find
 * again. The queue, the callbacks, the removals and the stop flag share one mutex, which is not
 * held during lookups, extraction or callbacks.
 */
#include "server/library/thumbnail_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/share_boundary.h"
#include "server/catalog/shared_folder_roots.h"
#include "server/contentdirectory/item_resources.h"
#include "server/library/extraction_worker.h"
#include "server/library/ingest.h"
#include "server/metadata/album_art.h"

namespace kivo::library {

namespace {

using platform::Log;
using platform::LogLevel;

// Thumbnails handed to the extractors at once.
constexpr std::size_t kBatch = 8;

constexpr std::string_view kSuffix = ".jpg";
constexpr std::string_view kPartSuffix = ".part";

// The raw bytes stored under a key of a set; empty when absent.
std::string_view RawValue(const metadata::MediaPropertySet& set, std::string_view key) {
    // The view outlives the walk that found it, so the set must still hold its bytes when the
    // caller uses it; Run copies them while the result is in scope.
    std::string_view found;
    set.ForEachValue(
        [&](std::string_view name, metadata::MediaPropertySet::Form, std::string_view bytes) {
            if (name == key)
                found = bytes;
        });
    return found;
}

// Loops because write(2) may take fewer bytes than offered. Empty input succeeds without a write,
// which is how Store leaves an empty marker file.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as a failure, or the loop could spin forever.
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The key a file of the folder belongs to ("417.jpg"); none for other names.
std::optional<int32_t> KeyOfName(std::string_view name) {
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
    int32_t key = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
    // The digits must be used up and fit 32 bits: "417.jpg" gives 417, while "417a.jpg" and
    // "99999999999.jpg" give none.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return key;
}

// The system path of a catalog path, as open(2) takes it.
std::string SystemPath(std::string_view catalogPath) {
    return platform::Latin1ToUtf8(common::ToFileSystemForm(catalogPath));
}

// The cover file of the folder a file lies in (catalog form); none when the
// folder holds none.
std::optional<std::string> FolderCoverOf(std::string_view catalogPath) {
    const std::size_t slash = catalogPath.rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    // A file directly under the root keeps "/" as its folder: "/a.mp3" gives "/", "/Music/a.mp3"
    // gives "/Music".
    const std::string_view folder = catalogPath.substr(0, slash == 0 ? 1 : slash);
    const auto entries = platform::ListDirectory(common::ToFileSystemForm(folder));
    if (!entries)
        return std::nullopt;
    // Names stay in file-system form while the cover is chosen; only the chosen one is turned into
    // catalog form for the joined path.
    std::vector<std::string> names;
    for (const platform::DirectoryEntry& entry : *entries) {
        if (metadata::IsFolderCoverName(entry.name))
            names.push_back(entry.name);
    }
    const std::optional<std::string> cover = metadata::ChooseFolderCover(names);
    if (!cover)
        return std::nullopt;
    return JoinPath(folder, common::ToCatalogForm(*cover));
}

}  // namespace

ThumbnailCache::ThumbnailCache(catalog::CatalogStore& catalog, std::string folder,
                               ExtractorSettings settings)
    : catalog_(catalog), folder_(std::move(folder)) {
    // An existing folder is the normal case. Another failure is only logged, since Store tries to
    // make the folder again.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        Log(LogLevel::kWarning, "cannot make the thumbnail folder %s (%s)", folder_.c_str(),
            std::strerror(errno));
    settings.task = std::string(kThumbnailTask);
    if (settings.workers == 0)
        settings.workers = kWorkers;
    settings.inProcess = [](std::string_view request) {
        return metadata::MakeThumbnailOf(request);
    };
    thread_ = std::thread([this, settings = std::move(settings)] { Run(settings); });
}

ThumbnailCache::~ThumbnailCache() {
    Stop();
}

// The flag is set under the mutex so that the thread cannot miss it between testing its wait
// condition and sleeping, and the join comes after the unlock because the thread needs the mutex
// to finish. A second call finds nothing to join. Must not be called from a Make callback, which
// would have the thread join itself.
void ThumbnailCache::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
        waiting_.clear();
    }
    abort_ = true;
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::string ThumbnailCache::PathOf(int32_t key) const {
    return folder_ + std::to_string(key) + std::string(kSuffix);
}

// Asks the file system alone and takes no lock. The path is filled in for every state, also when
// no file is there.
http::ThumbnailSource::State ThumbnailCache::Find(int32_t key, std::string& path) const {
    path = PathOf(key);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return State::kNotMade;
    return st.st_size > 0 ? State::kReady : State::kNone;
}

void ThumbnailCache::Make(int32_t key, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        // A key already waiting gains a callback but no second queue entry, so one thumbnail
        // answers all who asked. Such callers are taken on even when the limit is reached, as it
        // counts keys, not callbacks.
        if (auto it = waiting_.find(key); it != waiting_.end()) {
            it->second.push_back(std::move(done));
            return;
        }
        if (waiting_.size() < kMaxWaiting) {
            waiting_[key].push_back(std::move(done));
            queue_.push_back(key);
            // A moved-from std::function has an unspecified value, so it is cleared by hand: the
            // test below takes a non-empty `done` to mean that the key was refused.
            done = nullptr;
        }
    }
    if (done) {
        done();
        return;
    }
    wake_.notify_one();
}

// Removals queued after the stop are not carried out by this run; the next start's Sweep finds
// those files without a row.
void ThumbnailCache::Forget(std::span<const int32_t> keys) {
    {
        std::lock_guard lock(mutex_);
        removals_.insert(removals_.end(), keys.begin(), keys.end());
    }
    wake_.notify_one();
}

void ThumbnailCache::Run(ExtractorSettings settings) {
    pthread_setname_np(pthread_self(), "kivo-thumbnails");
    // Made on this thread: the extractor processes end with it.
    PropertyExtractor extractor(std::move(settings), &abort_);
    // Runs before the first batch, while this thread, the one writer of part files, has none in
    // progress, so those found are leftovers.
    Sweep();
    for (;;) {
        std::vector<int32_t> removals;
        std::vector<int32_t> keys;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty() || !removals_.empty(); });
            if (stop_)
                return;
            // Removals are taken all at once, keys at most kBatch a round: 20 waiting keys go as
            // 8, 8 and 4, with new removals handled in between.
            removals.swap(removals_);
            while (!queue_.empty() && keys.size() < kBatch) {
                keys.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        for (const int32_t key : removals)
            ::unlink(PathOf(key).c_str());

        std::vector<int32_t> submitted;
        for (const int32_t key : keys) {
            std::string path;
            // An earlier round may have stored this key already. It stays in `keys`, so its
            // callbacks still run below.
            if (Find(key, path) != State::kNotMade)
                continue;
            // A key without a request gets no file, so a later ask looks at its row again; the
            // empty file is for pictures that were tried.
            if (std::optional<std::string> request = RequestFor(key)) {
                extractor.Submit(std::move(*request));
                submitted.push_back(key);
            }
        }
        // Answers carry no key: they are matched by position, which relies on their coming back in
        // the order submitted.
        for (const int32_t key : submitted) {
            PropertyExtractor::Result result;
            if (!extractor.TakeOldest(result))
                break;  // stopping
            const std::string_view jpeg =
                RawValue(result.properties, metadata::keys::kThumbnailJpeg);
            // What made no thumbnail, or ended its extractor, is not tried again.
            Store(key, std::string(jpeg));
        }
        // No answer of this batch may be left over, or the next batch would pair it with the wrong
        // key.
        extractor.DiscardAll();

        // Goes over all keys of the batch, not just the submitted ones, so callers are also told
        // about items without a picture. The entry is erased before its callbacks run outside the
        // lock, so a callback may call Make for the same key and start afresh.
        for (const int32_t key : keys) {
            std::vector<std::function<void()>> callbacks;
            {
                std::lock_guard lock(mutex_);
                if (stop_)
                    return;
                auto it = waiting_.find(key);
                if (it == waiting_.end())
                    continue;
                callbacks.swap(it->second);
                waiting_.erase(it);
            }
            for (auto& callback : callbacks)
                callback();
        }
    }
}

std::optional<std::string> ThumbnailCache::RequestFor(int32_t key) {
    auto rows = catalog_.SelectByKey(key);
    if (!rows || rows->AtEnd())
        return std::nullopt;
    // The row is taken and the cursor closed before the shared folders are looked up in the same
    // catalog.
    const catalog::CatalogRow row = rows->Row();
    rows->Close();
    if (!catalog::IsItemClass(row.Class))
        return std::nullopt;
    const catalog::StoredMetadataLine meta = catalog::ReadStoredMetadataLine(row.Deserialization);
    std::string source;
    int32_t orientation = 1;
    if (meta.thumbnail == metadata::kThumbnailOwnPicture) {
        source = row.Path;
        // The stored orientation belongs to a photo; a cover in audio tags keeps 1, upright.
        if (row.Class == catalog::kClassImage)
            orientation = meta.orientation;
    } else if (meta.thumbnail == metadata::kThumbnailFolderCover) {
        std::optional<std::string> cover = FolderCoverOf(row.Path);
        if (!cover)
            return std::nullopt;
        source = std::move(*cover);
    } else {
        return std::nullopt;
    }
    // A cover file may be a link, and a file may have become one since it
    // was catalogued: only pictures inside the shared folders are read.
    if (!platform::ShareBoundary(catalog::SharedFolderRoots(catalog_))
             .Contains(SystemPath(source))) {
        Log(LogLevel::kNotice,
            "No thumbnail for item %d: its picture lies outside the shared folders", key);
        return std::nullopt;
    }
    return metadata::ThumbnailRequest(source, orientation);
}

void ThumbnailCache::Store(int32_t key, const std::string& jpeg) {
    const std::string path = PathOf(key);
    // The part file lies in the same folder, so the rename stays within one file system and
    // replaces the target in one step. Its name, such as "417.jpg.part", does not end in ".jpg",
    // so it is not taken for a thumbnail.
    const std::string part = path + std::string(kPartSuffix);
    // The folder may have been removed by hand while the server ran.
    ::mkdir(folder_.c_str(), 0700);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log(LogLevel::kWarning, "cannot write the thumbnail %s (%s)", part.c_str(),
            std::strerror(errno));
        return;
    }
    // The close is tested first below, so the descriptor is released even after a failed write,
    // and an error reported only at closing also keeps the file from being renamed.
    const bool written = WriteAll(fd, jpeg);
    // Renamed only once whole: a reader finds the old state or the new one.
    if (::close(fd) != 0 || !written || ::rename(part.c_str(), path.c_str()) != 0) {
        Log(LogLevel::kWarning, "cannot write the thumbnail %s (%s)", path.c_str(),
            std::strerror(errno));
        ::unlink(part.c_str());
    }
}

void ThumbnailCache::Sweep() {
    std::error_code error;
    // Names are collected and removed after the walk, so the folder does not change under the
    // iterator.
    std::vector<std::string> gone;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > kPartSuffix.size() &&
            name.substr(name.size() - kPartSuffix.size()) == kPartSuffix) {
            gone.push_back(name);  // cut short by a crash
            continue;
        }
        const std::optional<int32_t> key = KeyOfName(name);
        if (!key)
            continue;
        auto rows = catalog_.SelectByKey(*key);
        if (!rows || rows->AtEnd() || !catalog::IsItemClass(rows->Row().Class))
            gone.push_back(name);
        {
            // Looked at after each file, so a stop need not wait for a large folder; what was
            // collected is then left for the next start.
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
        }
    }
    for (const std::string& name : gone)
        ::unlink((folder_ + name).c_str());
}

}  // namespace kivo::library
