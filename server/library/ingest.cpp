#include "server/library/ingest.h"

#include <sys/stat.h>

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
#include "server/library/stored_metadata_line.h"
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

// One walk with the scratch state it shares down the recursion.
class Walk {
  public:
    Walk(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate, bool interactive,
         PassProgress* progress)
        : catalog_(catalog),
          abortUpdate_(abortUpdate),
          interactive_(interactive),
          boundary_(catalog::SharedFolderRoots(catalog)),
          progress_(progress) {}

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

  private:
    void CountFile() {
        ++filesSeen;
        if (progress_ != nullptr)
            ++progress_->filesSeen;
    }
    void Entry(int32_t folderKey, std::string_view folderPath, const std::string& entryName8,
               int32_t& itemCount);
    // Inserts the rows of the files read so far, in the order they were met:
    // waits until at most `keepAtMost` files are pending, then takes those
    // that are ready.
    void InsertRead(int32_t folderKey, std::size_t keepAtMost, int32_t& itemCount);
    void Insert(int32_t folderKey, const PropertyExtractor::Result& file, int32_t& itemCount);

    catalog::CatalogStore& catalog_;
    const std::atomic<bool>& abortUpdate_;
    const bool interactive_;
    // The shared folders as the walk began: links are followed only into them.
    const platform::ShareBoundary boundary_;
    PassProgress* const progress_;  // may be null
    bool atRoot_ = true;            // the next Folder call is the walk's own folder
    // The directories from the file-system root down to the one being
    // walked; a subfolder already on it is a link loop and is not entered.
    std::vector<DirectoryId> chain_;
    bool aborted_ = false;
    // Reads new files on helper threads while this thread works the catalog.
    PropertyExtractor extractor_{PropertyExtractor::DefaultWorkers()};
};

IngestResult Walk::Folder(int32_t key, std::optional<std::string_view> title,
                          std::string_view path) {
    IngestResult result;
    const bool root = std::exchange(atRoot_, false);
    const std::string path8 = common::ToFileSystemForm(path, kPathBufferSize);
    struct stat st {};
    const bool found = StatPath(path8, st) && S_ISDIR(st.st_mode);
    const std::string timeText = found ? platform::IsoDateText(st.st_mtime) : std::string();

    int32_t folderKey = key;
    if (title) {
        if (auto row = FindRowByExactPath(catalog_, path)) {
            folderKey = row->Key;
        } else {
            folderKey = catalog_.InsertRow(key, CleanCatalogText(*title), "", "", "",
                                           catalog::kClassFolder, false, "0", path, 0, timeText);
            if (folderKey == 0) {
                // Without its own row the folder's entries would land under
                // whatever key 0 names; leave it for the next walk.
                Trace("Ingest: cannot insert the row of folder '%.*s'\n",
                      static_cast<int>(path.size()), path.data());
                return result;
            }
        }
    }
    result.folderKey = folderKey;

    auto entries = platform::ListDirectory(path8);
    if (!entries) {
        platform::Log(platform::LogLevel::kWarning, "cannot read the folder %.*s (%s)",
                      static_cast<int>(path.size()), path.data(), std::strerror(errno));
        return result;
    }
    ++foldersSeen;
    if (progress_ != nullptr && !root)
        ++progress_->foldersSeen;
    if (found)
        chain_.push_back(IdOf(st));

    int32_t itemCount = 0;
    for (const platform::DirectoryEntry& entry : *entries) {
        if (abortUpdate_.load()) {
            aborted_ = true;
            break;
        }
        Entry(folderKey, path, entry.name, itemCount);
    }
    if (aborted_) {
        // Files read but not yet inserted wait for the next walk.
        extractor_.DiscardAll();
    } else {
        InsertRead(folderKey, 0, itemCount);
    }
    if (found)
        chain_.pop_back();

    catalog_.SetChildCount(folderKey, itemCount, 0);
    if (aborted_)
        catalog_.SetDateT(folderKey, kUnscannedDate);
    result.itemCount = itemCount;
    result.aborted = aborted_;
    return result;
}

void Walk::Entry(int32_t folderKey, std::string_view folderPath, const std::string& entryName8,
                 int32_t& itemCount) {
    if (entryName8 == "..")
        return;
    const std::string name = common::ToCatalogForm(entryName8);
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

    if (auto row = FindRowByExactPath(catalog_, fullPath)) {
        // Known subfolders are examined by the rescan through their own rows.
        if (catalog::IsItemClass(row->Class)) {
            ++itemCount;
            CountFile();
        }
        return;
    }

    // A name the 8-bit form cannot hold carries "?" and is found by no lookup.
    struct stat st {};
    const std::string fullPath8 = common::ToFileSystemForm(fullPath, kPathBufferSize);
    if (!StatPath(fullPath8, st))
        return;
    // A link is catalogued, and followed, only when its target lies inside a
    // shared folder: a link to /etc/passwd or to / would otherwise offer the
    // files there to every player on the network.
    const std::string system = platform::Latin1ToUtf8(fullPath8);
    struct stat link {};
    if (::lstat(system.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        !boundary_.Contains(system)) {
        platform::Log(platform::LogLevel::kInfo,
                      "Not catalogued: '%s' is a link to a place outside the shared folders",
                      fullPath.c_str());
        return;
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
        InsertRead(folderKey, 0, itemCount);
        Folder(folderKey, name, fullPath);
        return;
    }
    // Pipes, sockets and devices are no media files; opening a pipe would
    // block the walk.
    if (!S_ISREG(st.st_mode))
        return;
    CountFile();
    extractor_.Submit(fullPath);
    InsertRead(folderKey, kReadAhead, itemCount);
}

void Walk::InsertRead(int32_t folderKey, std::size_t keepAtMost, int32_t& itemCount) {
    PropertyExtractor::Result file;
    while (extractor_.Pending() > keepAtMost && extractor_.TakeOldest(file))
        Insert(folderKey, file, itemCount);
    while (extractor_.TryTakeOldest(file))
        Insert(folderKey, file, itemCount);
}

void Walk::Insert(int32_t folderKey, const PropertyExtractor::Result& file, int32_t& itemCount) {
    const std::string& fullPath = file.path;
    const metadata::MediaPropertySet& properties = file.properties;
    const StoredMetadataLine line = StoredMetadataLineFrom(properties);
    if (line.filesize == 0)
        return;  // an empty file gets no row

    const std::string songTitle = properties.GetText(keys::kSongTitle, "");
    const bool hasSongTitle = !songTitle.empty();
    std::string title;
    std::string creator;
    std::string album;
    if (hasSongTitle) {
        title = songTitle;
        creator = properties.GetText(keys::kArtist, "");
        album = properties.GetText(keys::kAlbum, "");
    } else {
        title = properties.GetText(keys::kTitle, properties.GetText(keys::kFileName, ""));
        creator = properties.GetText(keys::kCreator, "");
    }
    const int32_t itemClass = properties.GetNumber(keys::kItemClass, catalog::kClassOther);
    title = CleanCatalogText(title);
    creator = CleanCatalogText(creator);
    album = CleanCatalogText(album);

    // A failed insert is not reported (the trace has it) and the walk goes
    // on; the count holds only rows that exist.
    // The genre does not depend on the title's source: a file name has none.
    const std::string genre = properties.GetText(keys::kGenre, "");
    const int32_t key = catalog_.InsertRow(folderKey, title, creator, genre, album, itemClass,
                                           false, FormatStoredMetadataLine(line), fullPath, 0,
                                           properties.GetText(keys::kFileTimeStr, ""));
    if (key == 0) {
        Trace("Ingest: cannot insert the row of '%s'\n", fullPath.c_str());
        return;
    }
    ++itemCount;
    ++filesAdded;
}

}  // namespace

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

IngestResult IngestFolder(catalog::CatalogStore& catalog, const std::atomic<bool>& abortUpdate,
                          int32_t key, std::optional<std::string_view> title, std::string_view path,
                          bool interactive, PassProgress* progress) {
    if (path.size() >= kPathBufferSize) {
        Trace("Ingest: path too long, skipped '%.*s'\n", static_cast<int>(path.size()),
              path.data());
        return {};
    }
    Walk walk(catalog, abortUpdate, interactive, progress);
    walk.SeedAncestors(path);
    IngestResult result = walk.Folder(key, title, path);
    result.foldersSeen = walk.foldersSeen;
    result.filesSeen = walk.filesSeen;
    result.filesAdded = walk.filesAdded;
    return result;
}

}  // namespace kivo::library
