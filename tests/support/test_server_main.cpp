// The server program the tests start: the shipped program with the hooks of
// test_server_hooks.h. Never installed.
#include <chrono>
#include <cstdlib>

#include "server/host/server_main.h"
#include "tests/support/test_server_hooks.h"

int main(int argc, char** argv) {
    kivo::host::ServerHooks hooks = kivo::test::TestServerHooks();
    // A test of what happens at the end of the quit delay asks for a short one.
    if (const char* delay = std::getenv(kivo::test::kQuitDelayVariable); delay && *delay)
        hooks.shutdownTimeout = std::chrono::milliseconds(std::atol(delay));
    return kivo::host::RunServer(argc, argv, hooks);
}
