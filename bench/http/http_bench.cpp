// Figures of file streaming: the rate of one GET of a large file, of five
// concurrent GETs of different files, the server's CPU time per GiB streamed,
// and its resident memory while one and while five streams run.
//
// The program moves itself into a network namespace of its own before it opens
// a socket (it must run as root), so neither it nor curl can reach the
// machine's network. Usage: http_bench [--mib N] (size of the large file;
// the five files are a quarter of it each).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/http/http_items.h"
#include "server/net/event_chain.h"
#include "server/net/web_server.h"
#include "tests/support/catalog_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double CpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

pid_t Start(std::vector<std::string> words, int outFd = -1) {
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EnterOwnNetworkNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "http_bench: cannot enter a network namespace (%s); run as root\n",
                     std::strerror(errno));
        return false;
    }
    return Wait(Start({"ip", "link", "set", "lo", "up"})) == 0;
}

bool WriteFile(const std::string& path, uint64_t size) {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 31 + 7);
    }
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (uint64_t done = 0; done < size && ok; done += block.size()) {
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    close(fd);
    return ok;
}

// Samples the resident size on a thread of its own while a run goes on.
class ResidentPeak {
  public:
    ResidentPeak() : thread_([this] { Run(); }) {}
    ~ResidentPeak() { Stop(); }
    long Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            peak_ = std::max(peak_, ResidentKiB());
            cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    std::mutex mutex_;  // guards stop_
    std::condition_variable cv_;
    bool stop_ = false;
    long peak_ = 0;
    std::thread thread_;
};

struct Run {
    double seconds = 0;
    double cpu = 0;
    double clientCpu = 0;
    uint64_t bytes = 0;
    long peakKiB = 0;
    bool ok = true;
};

// GETs every URL with its own curl at once and waits for all.
Run Fetch(const std::vector<std::string>& urls, uint64_t bytesEach) {
    Run run;
    ResidentPeak peak;
    double cpu0 = CpuSeconds();
    double clientCpu0 = CpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    std::vector<pid_t> clients;
    for (const auto& url : urls) {
        clients.push_back(Start({"curl", "-s", "--max-time", "120", "-o", "/dev/null", url}));
    }
    for (pid_t pid : clients) {
        run.ok = Wait(pid) == 0 && run.ok;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu = CpuSeconds() - cpu0;
    run.clientCpu = CpuSeconds(RUSAGE_CHILDREN) - clientCpu0;
    run.bytes = bytesEach * urls.size();
    run.peakKiB = peak.Stop();
    return run;
}

void Print(const char* name, const Run& run, long baseKiB) {
    double mb = static_cast<double>(run.bytes) / 1e6;
    double gib = static_cast<double>(run.bytes) / (1u << 30);
    std::printf("FIGURE %s: %.0f MB in %.2f s = %.0f MB/s%s\n", name, mb, run.seconds,
                mb / run.seconds, run.ok ? "" : " (a client failed)");
    std::printf("FIGURE %s server CPU: %.2f s = %.2f CPU s per GiB (curl: %.2f s)\n", name, run.cpu,
                run.cpu / gib, run.clientCpu);
    std::printf("FIGURE %s resident memory: %ld KiB at rest, %ld KiB peak (+%ld KiB)\n", name,
                baseKiB, run.peakKiB, run.peakKiB - baseKiB);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0) {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    if (!EnterOwnNetworkNamespace()) {
        return 1;
    }
    std::string dir =
        (fs::temp_directory_path() / ("kivo-http-bench-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    kivo::test::CreateCatalog(dir);
    kivo::catalog::CatalogStore catalog;
    if (!catalog.Open(dir + "/")) {
        std::fprintf(stderr, "http_bench: cannot open the catalog copy\n");
        return 1;
    }
    const uint64_t bigSize = mib << 20;
    const uint64_t smallSize = bigSize / 4;
    std::vector<int32_t> keys;
    for (int i = 0; i < 6; ++i) {
        std::string path = dir + "/file" + std::to_string(i) + ".mp3";
        if (!WriteFile(path, i == 0 ? bigSize : smallSize)) {
            std::fprintf(stderr, "http_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        keys.push_back(catalog.InsertRow(13, "File", "", "", "", 5, false, "", path, 1, ""));
    }

    kivo::net::NetChain chain;
    auto server = kivo::net::NetWebServer::Create(chain, 0, [](kivo::net::NetWebConnection&) {});
    if (!server) {
        return 1;
    }
    auto items = std::make_shared<kivo::http::HttpItems>(*server, catalog);
    std::thread chainThread([&] { chain.Run(); });
    auto url = [&](int32_t key) {
        return "http://127.0.0.1:" + std::to_string(server->Port()) + "/" + items->Name() + "/" +
               std::to_string(key) + "/file.mp3";
    };

    // Warm the page cache and the code paths once.
    Fetch({url(keys[0])}, bigSize);
    long base = ResidentKiB();
    Run one = Fetch({url(keys[0])}, bigSize);
    Print("one GET", one, base);
    std::vector<std::string> five;
    for (int i = 1; i <= 5; ++i) {
        five.push_back(url(keys[i]));
    }
    Fetch(five, smallSize);
    Run many = Fetch(five, smallSize);
    Print("five concurrent GETs", many, base);

    chain.Stop();
    chainThread.join();
    items.reset();
    server.reset();
    return one.ok && many.ok ? 0 : 1;
}
