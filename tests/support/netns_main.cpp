// gtest main for tests that open sockets: the process first moves into a new
// network namespace, so it (and every program it starts) can never send to
// the machine's real network.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/netns.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    }
    if (!listing && !kivo::test::EnterTestNamespace(argv[0]))
        return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
