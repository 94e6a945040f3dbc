// The test network namespace: ip(8) run inside the namespace the caller is in.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"

extern char** environ;

namespace kivo::test {

// Splits args at white space and starts ip without a shell, so quotes mean nothing and no word can
// hold a space. True only when ip exits with 0.
bool RunIp(const std::string& args) {
    std::vector<std::string> words{"ip"};
    std::istringstream in(args);
    for (std::string w; in >> w;)
        words.push_back(w);
    // These pointers lead into words, which must not change until ip is started.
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

// Feeds all commands to one ip process through a pipe, one per line. ip stops at the first line
// that fails, so after false the earlier ones may still be in effect.
bool RunIpBatch(const std::vector<std::string>& commands) {
    int input[2];
    // Close-on-exec keeps the write end out of the child, where it would stop ip from seeing the
    // end of its input. The copy made as descriptor 0 does not inherit the flag.
    if (pipe2(input, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    char ip[] = "ip";
    char batch[] = "-batch";
    char standardInput[] = "-";
    char* argv[] = {ip, batch, standardInput, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    std::string text;
    for (const std::string& command : commands)
        text += command + "\n";
    bool written = spawned == 0;
    // A write may take only part of the text; done moves on by what was taken.
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(input[1], text.data() + done, text.size() - done);
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // This is the end of input for ip. It must come before waitpid, or each process would wait for
    // the other.
    close(input[1]);
    if (spawned != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// For "kv1" this makes the pair kv1 and kv1p. Both ends are set up because a veth has no carrier
// while its peer is down.
bool AddVethAddress(const std::string& name, const std::string& cidr) {
    return RunIp("link add " + name + " type veth peer name " + name + "p") &&
           RunIp("addr add " + cidr + " dev " + name) && RunIp("link set " + name + " up") &&
           RunIp("link set " + name + "p up");
}

// Deleting one end removes its peer too.
bool RemoveVeth(const std::string& name) {
    return RunIp("link del " + name);
}

namespace {

// Moves only the calling thread; threads started later inherit the namespace, those already
// running stay behind. Call it before starting any.
bool UnshareNetwork(const char* who) {
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr,
                     "%s: cannot enter a network namespace of its own (%s); "
                     "run it as root\n",
                     who, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool EnterLoopbackNamespace(const char* who) {
    if (!UnshareNetwork(who))
        return false;
    // A new namespace starts with its loopback down.
    if (!RunIp("link set lo up")) {
        std::fprintf(stderr, "%s: cannot bring loopback up in its network namespace\n", who);
        return false;
    }
    return true;
}

// The order of the batch matters: the address needs kv0 to exist, and the multicast route needs it
// up.
bool EnterTestNamespace(const char* who) {
    if (!UnshareNetwork(who))
        return false;
    // One run of ip(8) for the whole set-up: every test program does it,
    // and each start of the program costs more than its work.
    if (!RunIpBatch({
            "link set lo up",
            "link add kv0 type veth peer name kv0p",
            std::string("addr add ") + kTestAddress + "/24 dev kv0",
            "link set kv0 up",
            "link set kv0p up",
            "route add 239.0.0.0/8 dev kv0",
        })) {
        std::fprintf(stderr, "%s: cannot set up the test network namespace\n", who);
        return false;
    }
    return true;
}

}  // namespace kivo::test
