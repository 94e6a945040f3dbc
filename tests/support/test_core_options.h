#pragma once

#include <chrono>

#include "server/library/media_server_core.h"

namespace kivo::test {

// The media server object of the tests (in kivo-test-server, and made by
// tests in their own process): its device's silence before its first
// announcements, which lets a player drop announcements of an earlier run,
// is short, since a test's control points come after the start and hold none.
inline library::MediaServerCore::Options TestCoreOptions() {
    library::MediaServerCore::Options options;
    options.startupSilence = std::chrono::milliseconds(50);
    return options;
}

}  // namespace kivo::test
