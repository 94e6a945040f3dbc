// gtest main for tests that open sockets: the process first moves into a new
// network namespace, so it (and every program it starts) can never send to
// the machine's real network.
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"

extern char** environ;

namespace kivo::test {

bool RunIp(const std::string& args) {
    std::vector<std::string> words{"ip"};
    std::istringstream in(args);
    for (std::string w; in >> w;)
        words.push_back(w);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool AddVethAddress(const std::string& name, const std::string& cidr) {
    return RunIp("link add " + name + " type veth peer name " + name + "p") &&
           RunIp("addr add " + cidr + " dev " + name) && RunIp("link set " + name + " up") &&
           RunIp("link set " + name + "p up");
}

bool RemoveVeth(const std::string& name) {
    return RunIp("link del " + name);
}

}  // namespace kivo::test

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    }
    if (!listing) {
        if (unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr,
                         "cannot enter a network namespace of our own (%s); "
                         "network tests must run as root\n",
                         std::strerror(errno));
            return 1;
        }
        using kivo::test::RunIp;
        if (!RunIp("link set lo up") ||
            !kivo::test::AddVethAddress("kv0", std::string(kivo::test::kTestAddress) + "/24") ||
            !RunIp("route add 239.0.0.0/8 dev kv0")) {
            std::fprintf(stderr, "cannot set up the test network namespace\n");
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
