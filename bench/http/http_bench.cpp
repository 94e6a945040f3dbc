// Figures of file streaming, side by side in one run with a plain sendfile
// server as the baseline: the rate of one GET of a large file and of five
// concurrent GETs, the server's CPU time per GiB streamed, and its resident
// memory while 1, 5 and 20 streams run.
//
// The program moves itself into a network namespace of its own before it opens
// a socket (it must run as root); the clients (curl) run in a second namespace
// of ours, joined to the first by a veth pair, so the bytes cross a link as
// they would to a player. Nothing can reach the machine's network.
// Usage: http_bench [--mib N] [--rounds R] (size of the large file, default
// 1024; the five files are a quarter of it each; rounds of each measurement,
// default 3, of which the median is printed).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr const char* kServerAddress = "10.99.0.1";
constexpr const char* kClientAddress = "10.99.0.2";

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

pid_t Start(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(std::vector<std::string> words) {
    return Wait(Start(std::move(words)));
}

// The clients' namespace: held by a sleeping process of ours, entered with
// nsenter, joined to ours by the veth pair kb0 (here) / kb1 (there).
class ClientNamespace {
  public:
    bool SetUp() {
        holder_ = Start({"unshare", "--net", "sleep", "100000"});
        if (holder_ <= 0) {
            return false;
        }
        std::string ours = fs::read_symlink("/proc/self/ns/net").string();
        std::string path = "/proc/" + std::to_string(holder_) + "/ns/net";
        for (int i = 0; i < 500; ++i) {
            std::error_code error;
            fs::path theirs = fs::read_symlink(path, error);
            if (!error && theirs.string() != ours) {
                enter_ = "--net=" + path;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !enter_.empty() &&
               Run({"ip", "link", "add", "kb0", "type", "veth", "peer", "name", "kb1"}) == 0 &&
               Run({"ip", "link", "set", "kb1", "netns", std::to_string(holder_)}) == 0 &&
               Run({"ip", "addr", "add", std::string(kServerAddress) + "/24", "dev", "kb0"}) == 0 &&
               Run({"ip", "link", "set", "kb0", "up"}) == 0 &&
               Run(Inside({"ip", "addr", "add", std::string(kClientAddress) + "/24", "dev",
                           "kb1"})) == 0 &&
               Run(Inside({"ip", "link", "set", "kb1", "up"})) == 0 &&
               Run(Inside({"ip", "link", "set", "lo", "up"})) == 0;
    }
    ~ClientNamespace() {
        if (holder_ > 0) {
            kill(holder_, SIGTERM);
            Wait(holder_);
        }
    }
    // The command run inside the clients' namespace.
    std::vector<std::string> Inside(std::vector<std::string> words) const {
        words.insert(words.begin(), {"nsenter", enter_});
        return words;
    }

  private:
    pid_t holder_ = -1;
    std::string enter_;
};

bool EnterOwnNetworkNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "http_bench: cannot enter a network namespace (%s); run as root\n",
                     std::strerror(errno));
        return false;
    }
    return Run({"ip", "link", "set", "lo", "up"}) == 0;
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

// The baseline: the least a file server can do. One thread per connection
// reads the request, sends a header with the length and the file with
// sendfile(2), and closes. "GET /<n> " names file n.
class SendfileServer {
  public:
    explicit SendfileServer(std::vector<std::string> paths) : paths_(std::move(paths)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listen_, 64);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Accept(); });
    }
    ~SendfileServer() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return active_ == 0; });
    }
    uint16_t Port() const { return port_; }

  private:
    void Accept() {
        for (int c; (c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            {
                std::lock_guard lock(mutex_);
                ++active_;
            }
            std::thread([this, c] {
                pthread_setname_np(pthread_self(), "baseline");
                char request[4096] = {};
                recv(c, request, sizeof request - 1, 0);
                size_t index = std::strtoul(request + 5, nullptr, 10);  // after "GET /"
                int fd = index < paths_.size() ? open(paths_[index].c_str(), O_RDONLY) : -1;
                struct stat info {};
                fstat(fd, &info);
                std::string header =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.st_size) +
                    "\r\nConnection: close\r\n\r\n";
                send(c, header.data(), header.size(), MSG_NOSIGNAL);
                off_t offset = 0;
                while (offset < info.st_size && sendfile(c, fd, &offset, info.st_size) > 0) {
                }
                close(fd);
                close(c);
                std::lock_guard lock(mutex_);
                --active_;
                done_.notify_all();
            }).detach();
        }
    }
    std::vector<std::string> paths_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;  // guards active_
    std::condition_variable done_;
    int active_ = 0;
};

// Samples the resident size on a thread of its own while a run goes on.
class ResidentPeak {
  public:
    ResidentPeak() : thread_([this] { Loop(); }) {}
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
    void Loop() {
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

struct Figures {
    double seconds = 0;
    double cpu = 0;        // this process: the server under test
    double clientCpu = 0;  // the curl processes
    uint64_t bytes = 0;
    long peakKiB = 0;
    bool ok = true;
    double MBps() const { return static_cast<double>(bytes) / 1e6 / seconds; }
    double CpuPerGiB() const { return cpu / (static_cast<double>(bytes) / (1u << 30)); }
};

// GETs every URL with its own curl in the clients' namespace at once and
// waits for all. `extra` goes to every curl (a rate limit, a time limit).
Figures Fetch(const ClientNamespace& clients, const std::vector<std::string>& urls,
              uint64_t bytesEach, std::vector<std::string> extra = {}) {
    Figures run;
    ResidentPeak peak;
    double cpu0 = CpuSeconds();
    double clientCpu0 = CpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& url : urls) {
        std::vector<std::string> words{"curl", "-s", "-o", "/dev/null", "--max-time", "600"};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(url);
        pids.push_back(Start(clients.Inside(words)));
    }
    for (pid_t pid : pids) {
        run.ok = Wait(pid) == 0 && run.ok;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu = CpuSeconds() - cpu0;
    run.clientCpu = CpuSeconds(RUSAGE_CHILDREN) - clientCpu0;
    run.bytes = bytesEach * urls.size();
    run.peakKiB = peak.Stop();
    return run;
}

Figures Median(std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.MBps() < b.MBps(); });
    Figures median = runs[runs.size() / 2];
    for (const Figures& run : runs) {
        median.ok = median.ok && run.ok;
    }
    return median;
}

void Print(const char* name, const char* server, const Figures& run) {
    std::printf(
        "FIGURE %s, %s: %.0f MB/s (%.0f MB in %.2f s)%s; server CPU %.3f s = %.3f s per "
        "GiB (curl %.2f s)\n",
        name, server, run.MBps(), static_cast<double>(run.bytes) / 1e6, run.seconds,
        run.ok ? "" : " (a client failed)", run.cpu, run.CpuPerGiB(), run.clientCpu);
}

void PrintLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    std::printf("FIGURE machine: %u cores, load average %s %s %s\n",
                std::thread::hardware_concurrency(), one.c_str(), five.c_str(), fifteen.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0) {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    if (!EnterOwnNetworkNamespace()) {
        return 1;
    }
    ClientNamespace clients;
    if (!clients.SetUp()) {
        std::fprintf(stderr, "http_bench: cannot set up the clients' namespace and veth pair\n");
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
        std::fprintf(stderr, "http_bench: cannot open the catalog\n");
        return 1;
    }
    const uint64_t bigSize = mib << 20;
    const uint64_t smallSize = bigSize / 4;
    std::vector<std::string> paths;
    std::vector<int32_t> keys;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(dir + "/file" + std::to_string(i) + ".mp3");
        if (!WriteFile(paths.back(), i == 0 ? bigSize : smallSize)) {
            std::fprintf(stderr, "http_bench: cannot write %s\n", paths.back().c_str());
            return 1;
        }
        keys.push_back(
            catalog.InsertRow(13, "File", "", "", "", 5, false, "", paths.back(), 1, ""));
    }

    kivo::net::NetChain chain;
    auto server = kivo::net::NetWebServer::Create(chain, 0, [](kivo::net::NetWebConnection&) {});
    if (!server) {
        return 1;
    }
    auto items = std::make_shared<kivo::http::HttpItems>(*server, catalog);
    std::thread chainThread([&] {
        pthread_setname_np(pthread_self(), "kivo-chain");
        chain.Run();
    });
    SendfileServer baseline(paths);
    const std::string host = std::string("http://") + kServerAddress + ":";
    auto ours = [&](int i) {
        return host + std::to_string(server->Port()) + "/" + items->Name() + "/" +
               std::to_string(keys[static_cast<size_t>(i)]) + "/file.mp3";
    };
    auto theirs = [&](int i) {
        return host + std::to_string(baseline.Port()) + "/" + std::to_string(i);
    };
    std::vector<std::string> fiveOurs, fiveTheirs;
    for (int i = 1; i <= 5; ++i) {
        fiveOurs.push_back(ours(i));
        fiveTheirs.push_back(theirs(i));
    }

    PrintLoad();
    // Warm the page cache and the code paths once.
    Fetch(clients, {ours(0)}, bigSize);
    Fetch(clients, fiveTheirs, smallSize);
    const long rest = ResidentKiB();

    // The two servers take turns, so that both see the same load.
    std::vector<Figures> oneOurs, oneTheirs, manyOurs, manyTheirs;
    for (int r = 0; r < rounds; ++r) {
        oneTheirs.push_back(Fetch(clients, {theirs(0)}, bigSize));
        oneOurs.push_back(Fetch(clients, {ours(0)}, bigSize));
        manyTheirs.push_back(Fetch(clients, fiveTheirs, smallSize));
        manyOurs.push_back(Fetch(clients, fiveOurs, smallSize));
    }
    Figures a = Median(oneTheirs), b = Median(oneOurs), c = Median(manyTheirs),
            d = Median(manyOurs);
    Print("one GET", "sendfile baseline", a);
    Print("one GET", "kivo", b);
    std::printf(
        "FIGURE one GET: kivo at %.0f%% of the baseline's MB/s, %.0f%% of its CPU per GiB\n",
        100.0 * b.MBps() / a.MBps(), 100.0 * b.CpuPerGiB() / a.CpuPerGiB());
    Print("five concurrent GETs", "sendfile baseline", c);
    Print("five concurrent GETs", "kivo", d);
    std::printf(
        "FIGURE five concurrent GETs: kivo at %.0f%% of the baseline's MB/s, %.0f%% of its CPU per "
        "GiB\n",
        100.0 * d.MBps() / c.MBps(), 100.0 * d.CpuPerGiB() / c.CpuPerGiB());

    // Resident memory of the server under test by the number of streams: the
    // most one client address may hold (16) read slowly for a few seconds.
    const size_t most = static_cast<size_t>(kivo::net::NetWebServerOptions{}.slotsPerClient);
    std::atomic<size_t> streams{0};
    std::atomic<bool> sampling{true};
    std::thread counter([&] {
        while (sampling) {
            streams = std::max(streams.load(), items->ActiveStreamCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Figures slow = Fetch(clients, std::vector<std::string>(most, ours(0)), 0,
                         {"--limit-rate", "2M", "--max-time", "4"});
    sampling = false;
    counter.join();
    std::printf(
        "FIGURE kivo resident memory: %ld KiB at rest; peak +%ld KiB with 1 stream, +%ld KiB with "
        "5, +%ld KiB with %zu slow streams at once\n",
        rest, b.peakKiB - rest, d.peakKiB - rest, slow.peakKiB - rest, streams.load());
    PrintLoad();

    chain.Stop();
    chainThread.join();
    items.reset();
    server.reset();
    return a.ok && b.ok && c.ok && d.ok ? 0 : 1;
}
