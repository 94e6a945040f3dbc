#pragma once

#include <cstdint>

// What the folder watcher is doing, for the server's status.
//
// Thread-safety: plain data.
namespace kivo::library {

struct WatchStatus {
    bool running = false;    // watching (an inotify instance exists)
    uint64_t watched = 0;    // folders watched
    uint64_t overLimit = 0;  // folders not watched: the watch limit is reached
    uint64_t network = 0;    // watched folders on network file systems
    uint64_t overflows = 0;  // times the kernel's queue overflowed
    uint64_t visits = 0;     // folder visits made
    uint64_t listings = 0;   // folders those visits listed (the others looked at named entries)
    uint64_t pending = 0;    // folders waiting for a visit
};

}  // namespace kivo::library
