#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/library/pass_outcome.h"
#include "server/library/watch_status.h"

// What the server is doing, as `kivo-config status` shows it.
//
// Thread-safety: plain data.
namespace kivo::library {

struct ServerStatus {
    // A rescan pass is under way, or started and waiting for its turn.
    bool passRunning = false;
    // What the pass under way has seen so far (0 when none runs).
    int64_t foldersSeen = 0;
    int64_t filesSeen = 0;
    // The catalog's rows now, by class; all 0 without a catalog.
    catalog::ItemClassCounts items;
    // The last pass that ended (result kNone before the first).
    PassOutcome lastPass;
    // The folder of the catalog file, ending in "/"; empty before a start.
    std::string catalogFolder;
    // The device description URL on each local address; none without a device.
    std::vector<std::string> deviceUrls;
    // The watch on the shared folders (not running without a catalog, or
    // when the system gave no inotify instance).
    WatchStatus watch;
};

}  // namespace kivo::library
