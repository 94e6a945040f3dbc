#pragma once

#include <chrono>

#include "server/host/server_main.h"

namespace kivo::test {

// The environment variable in which a test hands kivo-test-server a quit
// delay of its own, in milliseconds (ServerHarness's quitDelay).
inline constexpr const char* kQuitDelayVariable = "KIVO_TEST_QUIT_DELAY_MS";

// The hooks of the server program built for the tests (kivo-test-server),
// and of media server objects a test makes in its own process. Each spares a
// test a wait that only players need:
// - the device's silence before its first announcements lets a player drop
//   announcements of an earlier run; a test's control points come after the
//   start and hold none;
// - the pause after the class object is revoked lets clients see the server
//   gone; a test's clients have gone when its server ends.
inline host::ServerHooks TestServerHooks() {
    host::ServerHooks hooks;
    hooks.core.startupSilence = std::chrono::milliseconds(50);
    hooks.pauseAfterRevoke = std::chrono::milliseconds(0);
    return hooks;
}

}  // namespace kivo::test
