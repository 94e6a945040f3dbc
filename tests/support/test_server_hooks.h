#pragma once

#include <chrono>

#include "server/host/server_main.h"
#include "tests/support/test_core_options.h"

namespace kivo::test {

// The environment variable in which a test hands kivo-test-server a quit
// delay of its own, in milliseconds (ServerHarness's quitDelay).
inline constexpr const char* kQuitDelayVariable = "KIVO_TEST_QUIT_DELAY_MS";

// The hooks of the server program built for the tests (kivo-test-server).
// Each spares a test a wait that only players need: the media server
// object's (test_core_options.h), and the pause after the class object is
// revoked, which lets clients see the server gone; a test's clients have gone
// when its server ends.
inline host::ServerHooks TestServerHooks() {
    host::ServerHooks hooks;
    hooks.core = TestCoreOptions();
    hooks.pauseAfterRevoke = std::chrono::milliseconds(0);
    return hooks;
}

}  // namespace kivo::test
