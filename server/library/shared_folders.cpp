// The shared-folder and scan-interval operations of MediaServerCore.
//
// The shared folders live only in the catalog: each is a folder row under the
// fixed container 13. The scan interval lives in the registry.

#include <charconv>
#include <cstdio>
#include <optional>

#include "common/bstr_text.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/trace.h"
#include "server/catalog/catalog_store.h"
#include "server/library/media_server_core.h"
#include "server/library/network_side.h"

namespace kivo::library {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Kivo\\Kivo Media Server";
constexpr const char* kScanIntervalValue = "ScanInterval";
constexpr std::size_t kMaxValueBytes = 255;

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

// Stored without a terminating NUL: the stored size is the number of digits.
std::string IntervalText(int32_t seconds) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", seconds);
    return std::string(digits, static_cast<std::size_t>(n));
}

void WriteInterval(int32_t seconds) {
    platform::RegistryWriteValue(platform::Hive::LocalMachine, kSettingsKey, kScanIntervalValue,
                                 IntervalText(seconds));
}

}  // namespace

// Folder paths arrive one UTF-8 byte per character. A character above U+00FF
// cannot stand for a byte: such a path is refused (nullopt) rather than cut,
// because a cut path would name another folder.
static std::optional<std::string> NarrowFolder(std::u16string_view folder) {
    std::string path = common::NarrowCharacters(folder);
    if (path.size() != folder.size()) {
        platform::Log(platform::LogLevel::kWarning,
                      "Refused a folder path that does not cross one UTF-8 byte per character "
                      "(a character above U+00FF at position %zu)",
                      path.size());
        return std::nullopt;
    }
    return path;
}

std::u16string MediaServerCore::GetSharedFolders() {
    auto joined = library::GetSharedFolders(WaitForCatalog());
    return joined ? common::WidenBytes(*joined) : std::u16string();
}

int32_t MediaServerCore::AddSharedFolder(std::u16string_view Folder) {
    auto path = NarrowFolder(Folder);
    catalog::CatalogStore* store = WaitForCatalog();
    if (!path || store == nullptr)
        return 0;
    int32_t id = library::AddSharedFolder(library, store, *path, rescanActions_);
    // The user's choice must survive a crash right after it.
    store->Flush();
    return id;
}

int32_t MediaServerCore::RemoveSharedFolder(std::u16string_view Folder) {
    auto path = NarrowFolder(Folder);
    catalog::CatalogStore* store = WaitForCatalog();
    if (!path || store == nullptr)
        return 0;
    const int32_t removed = library::RemoveSharedFolder(library, store, *path, rescanActions_);
    store->Flush();
    return removed;
}

void MediaServerCore::ForceUpdate() {
    library::ForceUpdate(library, WaitForCatalog(), rescanActions_);
}

void MediaServerCore::SetScanInterval(int32_t Sec) {
    if (Sec < kMinimumScanInterval) {
        platform::Trace("ScanInterval %d refused (below %d seconds)\n", Sec, kMinimumScanInterval);
        return;
    }
    WriteInterval(Sec);
    // No pass starts now: the next one comes Sec seconds from here.
    FlushRescanTimer();
    ArmRescanTimer(Sec);
}

int32_t MediaServerCore::GetScanInterval() {
    auto read = [] {
        return platform::RegistryReadValue(platform::Hive::LocalMachine, kSettingsKey,
                                           kScanIntervalValue);
    };
    const auto stored = read();
    std::optional<int32_t> value;
    if (stored)
        value = ParseInterval(*stored);
    if (!value) {
        // Missing, empty, or no number at all: the default takes its place,
        // unless an interval was set since it was read (a pass asks too, on
        // its own thread, while the user may be choosing one).
        if (platform::RegistryReplaceValue(platform::Hive::LocalMachine, kSettingsKey,
                                           kScanIntervalValue, stored,
                                           IntervalText(kDefaultScanInterval)))
            return kDefaultScanInterval;
        const auto now = read();
        value = now ? ParseInterval(*now) : std::nullopt;
        if (!value)
            return kDefaultScanInterval;
    }
    return *value < kMinimumScanInterval ? kMinimumScanInterval : *value;
}

void MediaServerCore::StartRescan(bool interactive) {
    catalog::CatalogStore* store = Catalog();
    if (store == nullptr)
        return;
    LaunchRescanPass(library, store, interactive);
    // The period runs from the start of the last pass, whatever started it.
    FlushRescanTimer();
    ArmRescanTimer(GetScanInterval());
}

void MediaServerCore::FlushRescanTimer() {
    if (network_)
        network_->GetRescanTimer().Flush();
}

void MediaServerCore::ArmRescanTimer(int32_t seconds) {
    if (!network_ || Catalog() == nullptr)
        return;
    // Passes started by the timer are not interactive: nobody is there to
    // read a message about skipped names.
    network_->GetRescanTimer().Add(seconds, [this] { StartRescan(false); });
}

}  // namespace kivo::library
