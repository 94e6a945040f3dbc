#include "server/library/media_server_core.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/bstr_text.h"
#include "platform/log.h"
#include "platform/program_path.h"
#include "platform/trace.h"
#include "server/catalog/catalog_store.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/library/library_watch.h"
#include "server/library/network_side.h"

namespace kivo::library {

namespace {

constexpr std::size_t kMaxPathCharacters = 259;
constexpr std::size_t kMaxTextCharacters = 255;
// GetDuration counts the pieces of a stored metadata line from 1, skipping
// empty ones (a rule of the configuration interface, which never changed).
constexpr int kDurationPiece = static_cast<int>(catalog::kDurationField) + 1;
constexpr const char* kThumbnailFolderName = "thumbnails";

// The decimal value at the start of a text, as the C library reads numbers:
// leading blanks, an optional sign, digits; 0 when there are none. Values
// beyond 32 bits are clamped.
int32_t LeadingDecimal(std::string_view text) {
    std::string copy(text);
    long long value = std::strtoll(copy.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

MediaServerCore::MediaServerCore() : MediaServerCore(Options{}) {}

MediaServerCore::MediaServerCore(Options options)
    : options_(options),
      rescanActions_{[this] { FlushRescanTimer(); },
                     [this](bool interactive) { StartRescan(interactive); }} {}

MediaServerCore::~MediaServerCore() {
    Stop();
}

common::HResult MediaServerCore::Start(const std::string& programPath) {
    platform::Trace("Kivo media server starting\n");
    const std::string folder = platform::FolderOf(programPath);

    auto store = std::make_unique<catalog::CatalogStore>();
    if (!store->Open(folder)) {
        {
            std::lock_guard lock(stateMutex_);
            catalogState_ = CatalogState::Unavailable;
        }
        firstPassPending_ = false;
        stateChanged_.notify_all();
        platform::Trace("Kivo media server: Failed to open database (path='%s')\n", folder.c_str());
        platform::Log(platform::LogLevel::kError, "cannot open the catalog %s%s", folder.c_str(),
                      catalog::CatalogStore::kFileName);
        return common::kE_FAIL;
    }
    // Watching begins before any pass can run (a configuration call may
    // start one as soon as the catalog is published), so that every walk
    // tells the watcher about the folders it lists. A lost event starts a
    // pass; the pass's period is left as it is.
    watch_ = std::make_unique<LibraryWatch>(library, *store, [this] {
        if (catalog::CatalogStore* catalog = Catalog())
            LaunchRescanPass(library, catalog, false);
    });
    watch_->Start();

    // The network side comes up before the catalog is published, so that a
    // configuration call that starts a pass finds the rescan timer in place.
    // NetworkSideUp is bounded: a UPnP thread that never comes up is given up
    // on, and the catalog and the rescans go on without a device.
    NetworkSide::Options options;
    // Thumbnails are kept beside the catalog, never in a shared folder.
    options.thumbnailFolder = folder + kThumbnailFolderName + "/";
    if (options_.startupSilence)
        options.server.device.startupSilence = *options_.startupSilence;
    network_ = std::make_unique<NetworkSide>(std::move(options));
    network_->NetworkSideUp(*store, queryWorkerDone);
    {
        std::lock_guard lock(stateMutex_);
        catalog_ = std::move(store);
        catalogFolder_ = folder;
        catalogState_ = CatalogState::Open;
    }
    stateChanged_.notify_all();

    abortUpdate = false;
    updateInProgress = false;

    // The first rescan pass starts on its own thread and arms the rescan timer.
    StartRescan(false);
    firstPassPending_ = false;

    platform::Trace("Kivo media server started\n");
    return common::kS_OK;
}

void MediaServerCore::AbandonStart() {
    firstPassPending_ = false;
    {
        std::lock_guard lock(stateMutex_);
        if (catalogState_ == CatalogState::Pending)
            catalogState_ = CatalogState::Unavailable;
    }
    stateChanged_.notify_all();
}

bool MediaServerCore::Stop() {
    if (stopped_)
        return true;
    stopped_ = true;
    platform::Trace("Stopping Kivo Media Server\n");

    // Down first: the query worker finishes the Browse in hand and the device
    // says byebye while the catalog is still open.
    if (network_) {
        network_->NetworkSideDown();
        network_.reset();
    }

    std::unique_ptr<catalog::CatalogStore> store;
    {
        std::lock_guard lock(stateMutex_);
        store = std::move(catalog_);
        catalogState_ = CatalogState::Unavailable;
    }
    stateChanged_.notify_all();
    if (store) {
        // Passes and shared-folder changes use the catalog under updateLock:
        // make them give way and wait for every pass thread before closing.
        if (!StopLibrary(library)) {
            // A pass is stuck in the file system. Closing the catalog under
            // it would pull the connection from under a statement; the file
            // needs no close to stay whole, so it is left to the process's end,
            // and so is the watcher, whose visit may be the one stuck.
            static_cast<void>(store.release());
            static_cast<void>(watch_.release());
            return false;
        }
        if (watch_)
            watch_->Stop();
        store->Close();
        store.reset();
    }
    platform::Trace("Kivo Media Server stopped\n");
    return true;
}

catalog::CatalogStore* MediaServerCore::Catalog() const {
    std::lock_guard lock(stateMutex_);
    return catalog_.get();
}

catalog::CatalogStore* MediaServerCore::WaitForCatalog() {
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait(lock, [this] { return catalogState_ != CatalogState::Pending; });
    return catalog_.get();
}

ServerStatus MediaServerCore::Status() {
    ServerStatus status;
    catalog::CatalogStore* store = WaitForCatalog();
    // Read before the record: a pass that ends in between is then seen
    // running with its outcome not yet in, never ended without one.
    status.passRunning = firstPassPending_ || library.PassUnderWay();
    status.lastPass = LastPass();
    if (status.passRunning) {
        status.foldersSeen = library.passRecord.Progress().foldersSeen;
        status.filesSeen = library.passRecord.Progress().filesSeen;
    }
    if (store != nullptr) {
        status.items = store->CountItemsByClass();
        std::lock_guard lock(stateMutex_);
        status.catalogFolder = catalogFolder_;
    }
    if (network_)
        status.deviceUrls = network_->DescriptionUrls();
    if (watch_)
        status.watch = watch_->Status();
    return status;
}

std::u16string MediaServerCore::GetVersionInfo() const {
    return u"Kivo Media Server v1.1";
}

std::optional<catalog::CatalogRow> MediaServerCore::FindRow(int32_t ID) {
    catalog::CatalogStore* store = WaitForCatalog();
    if (store == nullptr)
        return std::nullopt;
    auto rows = store->SelectByKey(ID);
    if (!rows)
        return std::nullopt;
    return rows->Row();
}

std::u16string MediaServerCore::GetPath(int32_t ID) {
    auto row = FindRow(ID);
    return row ? common::DecodeUtf8(row->Path, kMaxPathCharacters) : std::u16string();
}

std::u16string MediaServerCore::GetTitle(int32_t ID) {
    auto row = FindRow(ID);
    return row ? common::WidenBytes(row->Title, kMaxTextCharacters) : std::u16string();
}

std::u16string MediaServerCore::GetCreator(int32_t ID) {
    auto row = FindRow(ID);
    return row ? common::WidenBytes(row->Creator, kMaxTextCharacters) : std::u16string();
}

int32_t MediaServerCore::GetDuration(int32_t ID) {
    auto row = FindRow(ID);
    if (!row)
        return 0;
    const std::string& text = row->Deserialization;

    // Pieces between line feeds, empty ones skipped; a container row holds a
    // bare count and has fewer than six.
    int piece = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start && ++piece == kDurationPiece) {
            return LeadingDecimal(std::string_view(text).substr(start, end - start));
        }
        start = end + 1;
    }
    return LeadingDecimal(text);
}

}  // namespace kivo::library
