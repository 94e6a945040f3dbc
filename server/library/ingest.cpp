#include "server/library/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/path_forms.h"
#include "platform/date_text.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/share_boundary.h"
#include "platform/trace.h"
#include "server/catalog/shared_folder_roots.h"
#include "server/library/catalog_text.h"
#include "server/library/property_extractor.h"
#include "server/library/property_line.h"
#include "server/metadata/album_art.h"
#include "server/metadata/media_property_set.h"

namespace kivo::library {

namespace {

namespace keys = metadata::keys;
using platform::Trace;

// Size of the buffer a directory entry's name is held in (catalog form).
constexpr std::size_t kNameBufferSize = 260;

// New files read ahead of their insertion, at most.
constexpr std::size_t kReadAhead = 64;

// stat(2) of an 8-bit-form path, following links.
bool StatPath(const std::string& path8, struct stat& st) {
    return ::stat(platform::Latin1ToUtf8(path8).c_str(), &st) == 0;
}

// A directory as the file system knows it, whatever path names it.
struct DirectoryId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirectoryId&) const = default;
};

DirectoryId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

void ShowInvalidNameMessage(const std::string& name) {
    // The server has no desktop: the message goes to standard error, whole,
    // and the walk goes on at once.
    std::string text = "Information: ";
    const int length = std::snprintf(nullptr, 0, kInvalidNameMessage, name.c_str());
    if (length > 0) {
        std::string body(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(body.data(), body.size(), kInvalidNameMessage, name.c_str());
        body.resize(static_cast<std::size_t>(length));
        text += body;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::chrono::nanoseconds AsDuration(const struct timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

std::chrono::nanoseconds Now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return AsDuration(now);
}

// A file written moments ago: its time lies within `window` of the clock. A
// time far ahead of the clock is an odd time, not a writer at work; such a
// file is catalogued as it is.
bool IsBeingWritten(const struct timespec& time, std::chrono::nanoseconds window) {
    if (window.count() <= 0)
        return false;
    const std::chrono::nanoseconds age = Now() - AsDuration(time);
    return age < window && age > -window;
}

// The file of a row differs in size or time from what the row says; `st`
// receives what the file system says of it.
bool Rewritten(const catalog::CatalogRow& row, const std::string& path, struct stat& st) {
    if (!StatPath(common::ToFileSystemForm(path, kPathBufferSize), st))
        return false;  // gone: the prune takes its row
    const auto line = catalog::ParseStoredMetadataLine(row.Deserialization);
    return !line || line->filesize != st.st_size || row.DateTIsNull || row.DateT != st.st_mtime;
}

// One walk with the scratch state it shares down the recursion.
class Walk {
  public:
    Walk(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate, bool interactive,
         PropertyExtractor& extractor, const WalkSettings& settings, PassProgress* progress,
         const std::set<std::string>* wholeFiles, const std::set<std::string>* onlyNames)
        : catalog_(catalog),
          abortUpdate_(abortUpdate),
          interactive_(interactive),
          boundary_(catalog::SharedFolderRoots(catalog)),
          extractor_(extractor),
          settings_(settings),
          failuresAtStart_(catalog.WriteFailures()),
          progress_(progress),
          wholeFiles_(wholeFiles),
          onlyNames_(onlyNames) {}

    // Records every directory above `path` (the folder itself excluded), so a
    // link below it that leads back up is recognised as a loop.
    void SeedAncestors(std::string_view path) {
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            const std::string_view prefix = path.substr(0, slash == 0 ? 1 : slash);
            struct stat st {};
            if (prefix.size() < path.size() &&
                StatPath(common::ToFileSystemForm(prefix, kPathBufferSize), st) &&
                S_ISDIR(st.st_mode)) {
                chain_.push_back(IdOf(st));
            }
        }
    }

    IngestResult Folder(int32_t key, std::optional<std::string_view> title, std::string_view path);

    // Totals of the whole walk so far.
    int64_t foldersSeen = 0;
    int64_t filesSeen = 0;
    int64_t filesAdded = 0;
    int64_t filesUnread = 0;
    int64_t filesUnsettled = 0;
    int64_t rowsRemoved = 0;
    std::vector<FolderWalked> folders;

  private:
    void CountFile() {
        ++filesSeen;
        if (progress_ != nullptr)
            ++progress_->filesSeen;
    }
    // The folder being listed: its row, the items counted in it so far, and
    // whether every entry met so far is in the catalog.
    struct Level {
        std::string_view path;
        int32_t key = 0;
        int32_t itemCount = 0;
        bool complete = true;
        // Nothing failed: every entry met is catalogued or left to settle.
        bool handled = true;
        // The entries met are named ones, not a listing's (IngestFolder's onlyNames).
        bool named = false;
        // Names of its files known whole (and of folders moved in).
        std::set<std::string> whole;
        // Files left to settle, and the latest of their times.
        std::set<std::string> young;
        struct timespec youngest {};
        // The folder holds a cover file (album_art.h): its songs and films
        // without a picture of their own show it. Known once looked for.
        std::optional<bool> folderCover;
    };

    void Entry(Level& level, std::string_view folderPath, const std::string& name);
    // The entry of a row is gone, cannot be read, or leads outside the shares.
    bool Vanished(const std::string& fullPath) const;
    void LeftToSettle(Level& level, const std::string& name, const struct timespec& time);
    bool FolderCover(Level& level);
    // Inserts the rows of the files read so far, in the order they were met:
    // waits until at most `keepAtMost` files are pending, then takes those
    // that are ready.
    void InsertRead(Level& level, std::size_t keepAtMost);
    void Insert(Level& level, const PropertyExtractor::Result& file);
    // Ends the walk when a catalog write has failed since it began.
    void CheckWrites() {
        if (catalog_.WriteFailures() != failuresAtStart_) {
            failed_ = true;
            aborted_ = true;
        }
    }

    catalog::CatalogStore& catalog_;
    const std::atomic<bool>& abortUpdate_;
    const bool interactive_;
    // The shared folders as the walk began: links are followed only into them.
    const platform::ShareBoundary boundary_;
    // Reads new files in extractor processes while this thread works the catalog.
    PropertyExtractor& extractor_;
    const WalkSettings settings_;
    const uint64_t failuresAtStart_;
    PassProgress* const progress_;  // may be null
    // Names of the walk's own folder known whole (may be null); see IngestFolder.
    const std::set<std::string>* const wholeFiles_;
    // The entries of the walk's own folder to look at instead of a listing
    // (may be null); see IngestFolder.
    const std::set<std::string>* const onlyNames_;
    bool atRoot_ = true;    // the next Folder call is the walk's own folder
    bool movedIn_ = false;  // the entries being met are those of a folder moved in
    // The directories from the file-system root down to the one being
    // walked; a subfolder already on it is a link loop and is not entered.
    std::vector<DirectoryId> chain_;
    bool aborted_ = false;
    bool failed_ = false;
};

IngestResult Walk::Folder(int32_t key, std::optional<std::string_view> title,
                          std::string_view path) {
    IngestResult result;
    const bool root = std::exchange(atRoot_, false);
    const std::string path8 = common::ToFileSystemForm(path, kPathBufferSize);
    struct stat st {};
    const bool found = StatPath(path8, st) && S_ISDIR(st.st_mode);
    // Taken before the listing: a change made while the walk runs leaves the
    // folder's time different from the one written, so the next pass looks again.
    const bool timeSettled = found && HasSettled(st.st_mtim, settings_.racyWindow);

    Level level;
    level.path = path;
    level.key = key;
    bool ownRow = false;  // the walk made (or found) the folder's row by its title
    if (title) {
        ownRow = true;
        if (auto row = FindRowByExactPath(catalog_, path)) {
            level.key = row->Key;
        } else {
            // No time yet: it is written once every entry is in the catalog.
            level.key = catalog_.InsertRow(key, CleanCatalogText(*title), "", "", "",
                                           catalog::kClassFolder, false, "0", path, 0, "");
            if (level.key == 0) {
                // Without its own row the folder's entries would land under
                // whatever key 0 names; leave it for the next walk.
                Trace("Ingest: cannot insert the row of folder '%.*s'\n",
                      static_cast<int>(path.size()), path.data());
                CheckWrites();
                result.aborted = aborted_;
                result.failed = failed_;
                return result;
            }
        }
    }
    result.folderKey = level.key;

    const bool named = root && onlyNames_ != nullptr;
    level.named = named;
    if (root && wholeFiles_ != nullptr)
        level.whole = *wholeFiles_;
    if (settings_.listing && !named)
        level.whole.merge(settings_.listing(std::string(path)));
    std::optional<std::vector<platform::DirectoryEntry>> entries;
    if (!named) {
        entries = platform::ListDirectory(path8);
        if (!entries) {
            platform::Log(platform::LogLevel::kWarning, "cannot read the folder %.*s (%s)",
                          static_cast<int>(path.size()), path.data(), std::strerror(errno));
            // Named all the same, so that its caller looks at it again.
            FolderWalked unlisted;
            unlisted.path = std::string(path);
            unlisted.key = level.key;
            folders.push_back(std::move(unlisted));
            return result;
        }
        level.folderCover = std::any_of(entries->begin(), entries->end(),
                                        [](const platform::DirectoryEntry& entry) {
                                            return metadata::IsFolderCoverName(entry.name);
                                        });
    }
    ++foldersSeen;
    if (progress_ != nullptr && !root)
        ++progress_->foldersSeen;
    if (found)
        chain_.push_back(IdOf(st));

    const auto meet = [&](const std::string& name) {
        if (aborted_ || abortUpdate_.load()) {
            aborted_ = true;
            return false;
        }
        Entry(level, path, name);
        return true;
    };
    if (named) {
        for (const std::string& name : *onlyNames_) {
            if (!meet(name))
                break;
        }
    } else {
        for (const platform::DirectoryEntry& entry : *entries) {
            if (entry.name != ".." && !meet(common::ToCatalogForm(entry.name)))
                break;
        }
    }
    if (!aborted_) {
        InsertRead(level, 0);
        if (extractor_.Pending() != 0 || abortUpdate_.load())
            aborted_ = true;  // the wait for the last files gave way to a stop
    }
    if (aborted_) {
        // Files read but not yet inserted wait for the next walk.
        extractor_.DiscardAll();
    }
    if (found)
        chain_.pop_back();

    // Entries not named are catalogued already: the count is the catalog's.
    if (named)
        level.itemCount = catalog_.CountItemChildren(level.key);
    catalog_.SetChildCount(level.key, level.itemCount);
    CheckWrites();
    if (aborted_) {
        catalog_.SetDateT(level.key, kUnscannedDate);
    } else if (ownRow && level.complete && timeSettled) {
        // Written after the folder's last row, so it reaches the file with
        // those rows or after them, never before.
        catalog_.SetDateT(level.key, st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
        CheckWrites();
    }
    result.itemCount = level.itemCount;
    result.aborted = aborted_;
    result.failed = failed_;
    result.complete = !aborted_ && level.complete;
    FolderWalked walked;
    walked.path = std::string(path);
    walked.key = level.key;
    walked.time = st.st_mtim;
    walked.timeSettled = timeSettled;
    walked.handled = !aborted_ && !failed_ && level.handled;
    walked.young = std::move(level.young);
    walked.youngest = level.youngest;
    folders.push_back(std::move(walked));
    return result;
}

void Walk::LeftToSettle(Level& level, const std::string& name, const struct timespec& time) {
    ++filesUnsettled;
    level.complete = false;
    level.young.insert(name);
    if (time.tv_sec > level.youngest.tv_sec ||
        (time.tv_sec == level.youngest.tv_sec && time.tv_nsec > level.youngest.tv_nsec))
        level.youngest = time;
}

bool Walk::FolderCover(Level& level) {
    if (!level.folderCover) {
        const auto entries =
            platform::ListDirectory(common::ToFileSystemForm(level.path, kPathBufferSize));
        level.folderCover =
            entries && std::any_of(entries->begin(), entries->end(),
                                   [](const platform::DirectoryEntry& entry) {
                                       return metadata::IsFolderCoverName(entry.name);
                                   });
    }
    return *level.folderCover;
}

void Walk::Entry(Level& level, std::string_view folderPath, const std::string& name) {
    if (name.size() >= kNameBufferSize) {
        Trace("Ingest: name too long, skipped '%s'\n", name.c_str());
        return;
    }
    const std::string fullPath = JoinPath(folderPath, name);
    if (fullPath.size() >= kPathBufferSize) {
        Trace("Ingest: path too long, skipped '%s'\n", fullPath.c_str());
        return;
    }

    if (IsInvalidName(name)) {
        if (interactive_ && name != ".")
            ShowInvalidNameMessage(name);
        return;
    }

    const bool knownWhole = movedIn_ || level.whole.count(name) != 0;
    if (auto row = FindRowByExactPath(catalog_, fullPath)) {
        // A listing meets only what is there; a name may be gone.
        if (level.named && Vanished(fullPath)) {
            if (catalog::IsContainerClass(row->Class))
                DeleteSubtree(catalog_, row->Key);
            if (catalog_.DeleteRow(row->Key))
                ++rowsRemoved;
            return;
        }
        // Known subfolders are examined by the rescan through their own rows.
        if (!catalog::IsItemClass(row->Class))
            return;
        // A known file whose size or time changed was rewritten (a tag
        // editor saving, a download finished over an older copy, a file
        // replaced while the server was not running): its row goes and it is
        // read again once it has settled, or at once when reported whole.
        struct stat now {};
        const bool rewritten = Rewritten(*row, fullPath, now);
        const bool settling =
            rewritten && !knownWhole && IsBeingWritten(now.st_mtim, settings_.settleTime);
        if (!rewritten || settling || !catalog_.DeleteRow(row->Key)) {
            if (settling)
                LeftToSettle(level, name, now.st_mtim);
            ++level.itemCount;
            CountFile();
            return;
        }
    }

    // A name the 8-bit form cannot hold carries "?" and is found by no lookup.
    struct stat st {};
    const std::string fullPath8 = common::ToFileSystemForm(fullPath, kPathBufferSize);
    const std::string system = platform::Latin1ToUtf8(fullPath8);
    // The entry itself first: only a link needs the second look at its target.
    if (::lstat(system.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode)) {
        if (::stat(system.c_str(), &st) != 0)
            return;
        // A link is catalogued, and followed, only when its target lies inside
        // a shared folder: a link to /etc/passwd or to / would otherwise offer
        // the files there to every player on the network.
        if (!boundary_.Contains(system)) {
            platform::Log(platform::LogLevel::kInfo,
                          "Not catalogued: '%s' is a link to a place outside the shared folders",
                          fullPath.c_str());
            return;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        const DirectoryId id = IdOf(st);
        for (const DirectoryId& seen : chain_) {
            if (seen == id) {
                Trace("Ingest: link loop, skipped '%s'\n", fullPath.c_str());
                return;
            }
        }
        // Rows keep the order in which the entries were met.
        InsertRead(level, 0);
        if (aborted_)
            return;
        const bool outerMovedIn = movedIn_;
        if (level.whole.count(name) != 0)
            movedIn_ = true;
        const IngestResult sub = Folder(level.key, name, fullPath);
        movedIn_ = outerMovedIn;
        // The subfolder's row is what its parent needs; its own entries are
        // its own row's business (a later pass walks it while it has no time).
        if (sub.folderKey == 0) {
            level.complete = false;
            level.handled = false;
        }
        return;
    }
    // Pipes, sockets and devices are no media files; opening a pipe would
    // block the walk.
    if (!S_ISREG(st.st_mode))
        return;
    CountFile();
    if (!knownWhole && IsBeingWritten(st.st_mtim, settings_.settleTime)) {
        LeftToSettle(level, name, st.st_mtim);
        return;
    }
    extractor_.Submit(fullPath);
    InsertRead(level, kReadAhead);
}

bool Walk::Vanished(const std::string& fullPath) const {
    const std::string path8 = common::ToFileSystemForm(fullPath, kPathBufferSize);
    if (common::ToCatalogForm(path8) != fullPath)
        return true;
    const std::string system = platform::Latin1ToUtf8(path8);
    // A pipe must not block the walk: the open does not wait for a writer.
    platform::UniqueFd fd(::open(system.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT) {
            platform::Log(platform::LogLevel::kWarning,
                          "cannot read %s (%s); it leaves the catalog", fullPath.c_str(),
                          std::strerror(errno));
        }
        return true;
    }
    return !boundary_.Contains(system);
}

void Walk::InsertRead(Level& level, std::size_t keepAtMost) {
    PropertyExtractor::Result file;
    while (!aborted_ && extractor_.Pending() > keepAtMost && extractor_.TakeOldest(file))
        Insert(level, file);
    while (!aborted_ && extractor_.TryTakeOldest(file))
        Insert(level, file);
}

void Walk::Insert(Level& level, const PropertyExtractor::Result& file) {
    const std::string& fullPath = file.path;
    const ItemRowValues row = ItemRowValuesOf(file.properties, FolderCover(level));
    if (row.filesize == 0)
        return;  // an empty file gets no row
    if (row.filesize < 0) {
        // Gone or unreadable since the listing: nothing to describe now.
        level.complete = false;
        level.handled = false;
        return;
    }

    // The count holds only rows that exist; a failed insert leaves the
    // folder without a time, and a failed write ends the walk.
    const int32_t key = catalog_.InsertRow(level.key, row.title, row.creator, row.genre, row.album,
                                           row.itemClass, false, row.line, fullPath, 0, row.date);
    if (key == 0) {
        Trace("Ingest: cannot insert the row of '%s'\n", fullPath.c_str());
        level.complete = false;
        level.handled = false;
        CheckWrites();
        return;
    }
    if (file.unread) {
        catalog_.SetUpdateTag(key, kUpdateTagUnread);
        ++filesUnread;
    }
    CheckWrites();
    ++level.itemCount;
    ++filesAdded;
}

}  // namespace

ItemRowValues ItemRowValuesOf(const metadata::MediaPropertySet& properties, bool folderCover) {
    ItemRowValues row;
    catalog::StoredMetadataLine line = StoredMetadataLineFrom(properties);
    row.filesize = line.filesize;
    const std::string songTitle = properties.GetText(keys::kSongTitle, "");
    if (!songTitle.empty()) {
        row.title = songTitle;
        row.creator = properties.GetText(keys::kArtist, "");
        row.album = properties.GetText(keys::kAlbum, "");
    } else {
        row.title = properties.GetText(keys::kTitle, properties.GetText(keys::kFileName, ""));
        row.creator = properties.GetText(keys::kCreator, "");
    }
    // The readers' item classes are the catalog's.
    static_assert(metadata::kItemClassImage == catalog::kClassImage &&
                  metadata::kItemClassAudio == catalog::kClassAudio &&
                  metadata::kItemClassVideo == catalog::kClassVideo &&
                  metadata::kItemClassOther == catalog::kClassOther);
    row.itemClass = properties.GetNumber(keys::kItemClass, catalog::kClassOther);
    if (line.thumbnail == metadata::kThumbnailNone && folderCover &&
        (row.itemClass == catalog::kClassAudio || row.itemClass == catalog::kClassVideo))
        line.thumbnail = metadata::kThumbnailFolderCover;
    row.title = CleanCatalogText(row.title);
    row.creator = CleanCatalogText(row.creator);
    row.album = CleanCatalogText(row.album);
    // The genre does not depend on the title's source: a file name has none.
    row.genre = properties.GetText(keys::kGenre, "");
    row.line = catalog::FormatStoredMetadataLine(line);
    row.date = properties.GetText(keys::kFileTimeStr, "");
    return row;
}

void DeleteSubtree(catalog::CatalogStore& catalog, int32_t key) {
    std::vector<int32_t> containers;
    if (auto rows = catalog.SelectSubContainers(key)) {
        for (; !rows->AtEnd(); rows->MoveNext()) {
            if (rows->Row().Key != key)
                containers.push_back(rows->Row().Key);
        }
    }
    for (int32_t container : containers)
        DeleteSubtree(catalog, container);
    catalog.DeleteChildren(key);
}

bool IsInvalidName(std::string_view name) {
    const std::size_t lastDot = name.rfind('.');
    return lastDot == 0;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string full;
    full.reserve(folder.size() + 1 + name.size());
    full.append(folder);
    if (full.empty() || full.back() != '/')
        full += '/';
    full.append(name);
    return full;
}

std::optional<catalog::CatalogRow> FindRowByExactPath(catalog::CatalogStore& catalog,
                                                      std::string_view path) {
    auto rows = catalog.SelectByPath(path);
    if (!rows)
        return std::nullopt;
    while (!rows->AtEnd()) {
        if (rows->Row().Path == path)
            return rows->Row();
        rows->MoveNext();
    }
    return std::nullopt;
}

bool HasSettled(const struct timespec& time, std::chrono::nanoseconds window) {
    if (window.count() <= 0)
        return true;
    // A time ahead of the clock (another machine's clock, a copy that kept
    // its times) is not settled either, until the clock has passed it: a
    // folder time only decides whether the folder is walked again.
    return AsDuration(time) + window <= Now();
}

IngestResult IngestFolder(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate,
                          int32_t key, std::optional<std::string_view> title, std::string_view path,
                          bool interactive, PropertyExtractor& extractor,
                          const WalkSettings& settings, PassProgress* progress,
                          const std::set<std::string>* wholeFiles,
                          const std::set<std::string>* onlyNames) {
    if (path.size() >= kPathBufferSize) {
        Trace("Ingest: path too long, skipped '%.*s'\n", static_cast<int>(path.size()),
              path.data());
        return {};
    }
    Walk walk(catalog, abortUpdate, interactive, extractor, settings, progress, wholeFiles,
              title ? nullptr : onlyNames);
    walk.SeedAncestors(path);
    IngestResult result = walk.Folder(key, title, path);
    result.foldersSeen = walk.foldersSeen;
    result.filesSeen = walk.filesSeen;
    result.filesAdded = walk.filesAdded;
    result.filesUnread = walk.filesUnread;
    result.filesUnsettled = walk.filesUnsettled;
    result.rowsRemoved = walk.rowsRemoved;
    result.folders = std::move(walk.folders);
    return result;
}

IngestResult IngestFolder(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate,
                          int32_t key, std::optional<std::string_view> title, std::string_view path,
                          bool interactive, PassProgress* progress) {
    PropertyExtractor extractor(ExtractorSettings{}, &abortUpdate);
    return IngestFolder(catalog, abortUpdate, key, title, path, interactive, extractor,
                        WalkSettings{}, progress);
}

}  // namespace kivo::library
