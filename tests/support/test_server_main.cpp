// The server program the tests start: the shipped program with the hooks of
// test_server_hooks.h. Never installed.
#include "server/host/server_main.h"
#include "tests/support/test_server_hooks.h"

int main(int argc, char** argv) {
    return kivo::host::RunServer(argc, argv, kivo::test::TestServerHooks());
}
