// The shared-folder and scan-interval operations of MediaServerCore.
//
// The shared folders live only in the catalog: each is a folder row under the
// fixed container 13. The scan interval lives in the registry.

#include <charconv>
#include <cstdio>
#include <optional>

#include "common/bstr_text.h"
#include "platform/registry.h"
#include "platform/trace.h"
#include "server/catalog/catalog_store.h"
#include "server/library/media_server_core.h"

namespace kivo::library {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Kivo\\Kivo Media Server";
constexpr const char* kScanIntervalValue = "ScanInterval";
constexpr std::size_t kMaxValueBytes = 255;
constexpr std::size_t kMaxFolderBytes = 260;
// A new or revived shared folder gets this date so that the next pass sees it as changed.
constexpr const char* kNeverScannedDate = "01-01-1900";
constexpr std::time_t kNeverScannedTime = -2208988800;  // 1 January 1900 00:00:00 UTC
constexpr int32_t kRemovedTag = 2;

// The stored text of ScanInterval as a number: decimal digits with an
// optional sign, up to the stored size (or a NUL within it). nullopt when the
// text is not such a number.
std::optional<int32_t> ParseInterval(std::string text) {
    if (auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    if (text.size() > kMaxValueBytes)
        text.resize(kMaxValueBytes);
    int32_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || begin == end)
        return std::nullopt;
    return value;
}

void WriteInterval(int32_t seconds) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", seconds);
    // Stored without a terminating NUL: the stored size is the number of digits.
    platform::RegistryWriteValue(platform::Hive::LocalMachine, kSettingsKey, kScanIntervalValue,
                                 std::string(digits, static_cast<std::size_t>(n)));
}

// The last component of a folder path: the text after its last "/" (the
// whole path when it has none; empty when the path ends with "/").
std::string_view LastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::u16string MediaServerCore::GetSharedFolders() {
    catalog::CatalogStore* store = WaitForCatalog();
    if (store == nullptr)
        return {};
    auto rows = store->SelectChildren(catalog::kSharedFoldersKey,
                                      catalog::AddSortKey(0, catalog::SortColumn::Title, false));
    if (!rows)
        return {};
    std::string joined;
    while (!rows->AtEnd()) {
        joined += rows->Row().Path;
        joined += ';';
        rows->MoveNext();
    }
    return common::WidenBytes(joined);
}

int32_t MediaServerCore::AddSharedFolder(std::u16string_view Folder) {
    const std::string path = common::NarrowCharacters(Folder, kMaxFolderBytes);
    catalog::CatalogStore* store = WaitForCatalog();
    if (store == nullptr)
        return 0;

    abortUpdate = true;
    platform::Trace("Add Shared Folder\n");
    platform::Trace("Add Shrared Folder Sem_Wait\n");
    updateLock.Acquire();

    if (auto rows = store->SelectByPath(path)) {
        int32_t id = 0;
        if (rows->Row().UpdateTag == kRemovedTag) {
            // Removed but not yet deleted by a pass: revive the same row.
            store->SetDateT(rows->Row().Key, kNeverScannedTime);
            store->SetUpdateTag(rows->Row().Key, 0);
            id = 1;
        }
        platform::Trace("Add Shrared Folder Sem_Post\n");
        updateLock.Release();
        abortUpdate = false;
        return id;
    }

    const int32_t key =
        store->InsertRow(catalog::kSharedFoldersKey, LastComponent(path), std::string_view(),
                         std::string_view(), std::string_view(), catalog::kClassFolder, false,
                         std::string_view(), path, 0, kNeverScannedDate);
    platform::Trace("Add Shrared Folder Sem_Post\n");
    updateLock.Release();
    // The rescan timer is flushed here once it exists; StartRescan re-arms it.
    abortUpdate = false;
    if (key == 0)
        return 0;
    StartRescan(true);
    platform::Trace("Done to Add Shared Folder\n");
    return 1;
}

void MediaServerCore::RemoveSharedFolder(std::u16string_view Folder) {
    const std::string path = common::NarrowCharacters(Folder, kMaxFolderBytes);
    catalog::CatalogStore* store = WaitForCatalog();
    if (store == nullptr)
        return;
    auto rows = store->SelectByPath(path);
    if (!rows)
        return;
    const int32_t key = rows->Row().Key;
    rows.reset();

    abortUpdate = true;
    updateLock.Acquire();
    store->SetUpdateTag(key, kRemovedTag);
    updateLock.Release();
    // The rescan timer is flushed here once it exists; StartRescan re-arms it.
    abortUpdate = false;
    StartRescan(false);
}

void MediaServerCore::ForceUpdate() {
    platform::Trace("ForceUpdate\n");
    if (WaitForCatalog() == nullptr)
        return;
    if (updateInProgress) {
        platform::Trace("Update already is in progress\n");
        return;
    }
    StartRescan(true);
}

void MediaServerCore::SetScanInterval(int32_t Sec) {
    if (Sec < kMinimumScanInterval) {
        platform::Trace("ScanInterval %d refused (below %d seconds)\n", Sec, kMinimumScanInterval);
        return;
    }
    WriteInterval(Sec);
    // The rescan timer is flushed and re-armed with Sec here once it exists
    // (not without a catalog); no pass starts now.
}

int32_t MediaServerCore::GetScanInterval() {
    auto stored =
        platform::RegistryReadValue(platform::Hive::LocalMachine, kSettingsKey, kScanIntervalValue);
    std::optional<int32_t> value;
    if (stored)
        value = ParseInterval(*stored);
    if (!value) {
        // Missing, empty, or no number at all: the default takes its place.
        WriteInterval(kDefaultScanInterval);
        return kDefaultScanInterval;
    }
    return *value < kMinimumScanInterval ? kMinimumScanInterval : *value;
}

void MediaServerCore::StartRescan(bool interactive) {
    // Starts one rescan pass (CheckSharedFolders) on a thread of its own and
    // re-arms the rescan timer with GetScanInterval(); both arrive with the
    // rescan pass and the network side.
    (void)interactive;
}

}  // namespace kivo::library
