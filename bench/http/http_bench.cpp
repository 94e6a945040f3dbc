// Figures of file streaming, side by side in one run with a plain sendfile
// server as the baseline and with MiniDLNA (Debian's package, when installed):
// the rate of one GET of a large file and of five concurrent GETs, the
// server's CPU time per GiB streamed, and kivo's resident memory while 1, 5
// and 16 streams run.
//
// The program moves itself into a network namespace of its own before it opens
// a socket (it must run as root); the clients (curl) run in a second namespace
// of ours, joined to the first by a veth pair, so the bytes cross a link as
// they would to a player. Nothing can reach the machine's network; MiniDLNA
// runs in the program's namespace too, with its database, log and pid file in
// the bench's temporary folder.
//
// How CPU is counted, the same for the three servers: the time the kernel
// charges to the threads or processes that serve (kivo's chain and send threads, the
// baseline's connection threads, MiniDLNA and its stream processes), never the
// bench's own threads. A veth pair hands a segment to the other end's receive
// path on the CPU that sent it, in the sender's softirq: left alone, the
// clients' TCP receive work would be charged to whichever server sent the
// bytes, and how much of it depends on the machine's load. So the machine's
// CPUs are split in two sides, as if they were two machines: the servers run
// on one half, the clients on the other, and receive packet steering (RPS) of
// each veth end moves the receive work of a segment to its receiver's side.
// The clients' CPU is printed beside the server's, and the two together.
// Usage: http_bench [--mib N] [--rounds R] [--only one|five] [--shared-cpus]
// (size of the large file, default 1024; the five files are a quarter of it
// each; rounds of each measurement, default 3; every figure printed is the
// median of the rounds; --only measures one of the two cases, e.g. under a
// profiler; --shared-cpus lets servers and clients run on every CPU with each
// segment taken in by its sender, as the bench did before the sides, for
// comparison with older figures).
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
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "bench/support/bench_figures.h"
#include "server/catalog/catalog_store.h"
#include "server/http/http_items.h"
#include "server/net/event_chain.h"
#include "server/net/web_server.h"
#include "tests/support/catalog_file.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerAddress = "10.99.0.1";
constexpr const char* kClientAddress = "10.99.0.2";

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ClockSeconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of one of our threads so far.
double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock{};
    return pthread_getcpuclockid(thread, &clock) == 0 ? ClockSeconds(clock) : 0;
}

// CPU seconds of this process's threads named `name`, or starting with
// `prefix` when that is set: a server's own threads, whichever of them it
// started.
double NamedThreadsCpuSeconds(const std::string& name, const std::string& prefix = {}) {
    double total = 0;
    std::error_code error;
    // Threads may end while the folder is read: no step may throw.
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::ifstream in(entry.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm != name && (prefix.empty() || comm.rfind(prefix, 0) != 0)) {
            continue;
        }
        // The thread's CPU clock, made from its id as pthread_getcpuclockid
        // makes it from a handle.
        const auto tid =
            static_cast<unsigned>(std::strtoul(entry.path().filename().c_str(), nullptr, 10));
        total += ClockSeconds(static_cast<clockid_t>((~tid << 3) | 6));
    }
    return total;
}

// The CPUs the bench may use, split into the servers' side (the first half)
// and the clients' side; both empty when there are too few to split.
struct CpuSides {
    std::vector<int> server, client;

    static CpuSides Split() {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> all;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    all.push_back(cpu);
                }
            }
        }
        CpuSides sides;
        if (all.size() < 4) {
            return sides;
        }
        const auto half = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
        sides.server.assign(all.begin(), half);
        sides.client.assign(half, all.end());
        return sides;
    }
    bool Usable() const { return !server.empty(); }

    // "0,1,2" for taskset(1).
    static std::string List(const std::vector<int>& cpus) {
        std::string text;
        for (int cpu : cpus) {
            text += (text.empty() ? "" : ",") + std::to_string(cpu);
        }
        return text;
    }
    // The hexadecimal mask of rps_cpus: 32-bit groups, the highest first.
    static std::string Mask(const std::vector<int>& cpus) {
        std::vector<uint32_t> groups(static_cast<size_t>(cpus.empty() ? 1 : cpus.back() / 32 + 1));
        for (int cpu : cpus) {
            groups[static_cast<size_t>(cpu / 32)] |= 1u << (cpu % 32);
        }
        std::string text;
        for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
            char word[16];
            std::snprintf(word, sizeof word, "%s%08x", text.empty() ? "" : ",", *group);
            text += word;
        }
        return text;
    }
};

// Keeps this process (and every thread and program it starts from now on) on `cpus`.
bool StayOn(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Starts a program; its standard output and error go to `output` when set.
pid_t Start(const std::vector<std::string>& words, const std::string& output = {}) {
    kivo::test::SpawnOptions options;
    options.outFile = output;
    options.errFile = output;
    options.append = true;
    return kivo::test::SpawnProcess(words, options);
}

// Every program waited for here ends by itself or has been ended.
int Wait(pid_t pid) {
    return kivo::test::WaitForChild(pid, std::chrono::hours(1)).value_or(-1);
}

int Run(const std::vector<std::string>& words) {
    return kivo::test::RunToEnd(words);
}

// The clients' namespace: held by a sleeping process of ours, entered with
// nsenter, joined to ours by the veth pair kb0 (here) / kb1 (there).
class ClientNamespace {
  public:
    bool SetUp(const CpuSides& sides) {
        sides_ = sides;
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
               Run(Inside({"ip", "link", "set", "lo", "up"})) == 0 && SteerReceiveWork();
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
    // A client program: inside the clients' namespace, on the clients' CPUs.
    std::vector<std::string> Client(std::vector<std::string> words) const {
        if (sides_.Usable()) {
            words.insert(words.begin(), {"taskset", "-c", CpuSides::List(sides_.client)});
        }
        return Inside(std::move(words));
    }

  private:
    // Each veth end takes its segments in on its own side's CPUs: the data for
    // a client on the clients' side, an acknowledgement for a server on the
    // servers'. rps_cpus is in the namespace's own sysfs, mounted by a shell in
    // a private mount namespace of its own.
    bool SteerReceiveWork() const {
        if (!sides_.Usable()) {
            return true;
        }
        auto steer = [](const std::string& device, const std::vector<int>& cpus) {
            return std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                            "mount -t sysfs sysfs /sys && echo " +
                                                CpuSides::Mask(cpus) + " > /sys/class/net/" +
                                                device + "/queues/rx-0/rps_cpus"};
        };
        return Run(steer("kb0", sides_.server)) == 0 &&
               Run(Inside(steer("kb1", sides_.client))) == 0;
    }

    CpuSides sides_;
    pid_t holder_ = -1;
    std::string enter_;
};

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

    // CPU seconds of the accepting thread and of every connection thread that
    // has ended; waits (up to 10 s) for the threads of the last run to end.
    double CpuSeconds() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(10), [&] { return active_ == 0; });
        return ended_ + ThreadCpuSeconds(thread_.native_handle());
    }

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
                const double own = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
                std::lock_guard lock(mutex_);
                ended_ += own;
                --active_;
                done_.notify_all();
            }).detach();
        }
    }
    std::vector<std::string> paths_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;  // guards active_ and ended_
    std::condition_variable done_;
    int active_ = 0;
    double ended_ = 0;
};

// MiniDLNA, the server the CPU figure was measured with, as Debian
// ships it: started in our namespace with a configuration of its own that
// shares the bench's media folder. It serves each stream from a forked
// process with a blocking sendfile(2) of the whole range and reaps the process
// when it ends, so its CPU time is its own plus its reaped children's.
class MiniDlna {
  public:
    static constexpr const char* kProgram = "/usr/sbin/minidlnad";
    static constexpr int kPort = 8200;  // its usual port; the namespace is ours

    // Starts it on `media` and waits until its scan has catalogued `paths`.
    // False (with the reason on stderr) when it is missing or fails.
    bool Launch(const std::string& dir, const std::string& media,
                const std::vector<std::string>& paths) {
        if (access(kProgram, X_OK) != 0) {
            std::fprintf(stderr, "http_bench: %s is not installed; MiniDLNA is left out\n",
                         kProgram);
            return false;
        }
        dir_ = dir;
        fs::create_directories(dir + "/db");
        fs::create_directories(dir + "/log");
        {
            std::ofstream conf(dir + "/minidlna.conf");
            conf << "media_dir=A," << media << "\n"
                 << "db_dir=" << dir << "/db\n"
                 << "log_dir=" << dir << "/log\n"
                 << "port=" << kPort << "\n"
                 << "network_interface=kb0\n"
                 << "inotify=no\n"
                 << "friendly_name=http_bench\n"
                 << "notify_interval=900\n";
        }
        // -S: stays in the foreground (our child); -P: its pid file in our folder,
        // not the system's.
        pid_ = Start({kProgram, "-S", "-f", dir + "/minidlna.conf", "-P", dir + "/minidlna.pid"},
                     dir + "/log/output.txt");
        if (pid_ <= 0) {
            std::fprintf(stderr, "http_bench: cannot start %s\n", kProgram);
            return false;
        }
        // Its scanner runs as a child process; the catalogue is complete when
        // every file has its row and the scanner has gone.
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < limit) {
            if (FindIds(paths) && Children() == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr,
                     "http_bench: MiniDLNA did not catalogue the files in 60 s (see %s/log)\n",
                     dir.c_str());
        return false;
    }

    ~MiniDlna() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Wait(pid_);
        }
    }

    std::string Url(const std::string& host, size_t index) const {
        return host + std::to_string(kPort) + "/MediaItems/" + std::to_string(ids_.at(index)) +
               ".mp3";
    }

    // CPU seconds of MiniDLNA and every stream process it has reaped; waits
    // (up to 10 s) until the stream processes of the last run are reaped, so
    // that their time is in.
    double CpuSeconds() const {
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (Children() > 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
        // After the name: state (field 3) ... utime, stime, cutime, cstime (14-17).
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> words(15);
        for (auto& word : words) {
            fields >> word;
        }
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        double ticks = 0;
        for (size_t i = 11; i < 15; ++i) {
            ticks += std::atof(words[i].c_str());
        }
        return ticks / tick;
    }

  private:
    // Reads the identifiers of `paths` from its database; false until all are there.
    bool FindIds(const std::vector<std::string>& paths) {
        sqlite3* db = nullptr;
        std::string file = dir_ + "/db/files.db";
        if (!fs::exists(file) ||
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return false;
        }
        sqlite3_busy_timeout(db, 1000);
        std::vector<int64_t> ids;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ID FROM DETAILS WHERE PATH = ?", -1, &statement,
                               nullptr) == SQLITE_OK) {
            for (const auto& path : paths) {
                sqlite3_reset(statement);
                sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(statement) != SQLITE_ROW) {
                    break;
                }
                ids.push_back(sqlite3_column_int64(statement, 0));
            }
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        if (ids.size() != paths.size()) {
            return false;
        }
        ids_ = std::move(ids);
        return true;
    }

    // Its live or unreaped child processes (the scanner, stream processes).
    size_t Children() const {
        size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream in(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            size_t close = text.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(text.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            count += parent == pid_ ? 1 : 0;
        }
        return count;
    }

    std::string dir_;
    pid_t pid_ = -1;
    std::vector<int64_t> ids_;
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
            peak_ = std::max(peak_, kivo::bench::ResidentKiB());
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
    double cpu = 0;        // the server under test
    double clientCpu = 0;  // the curl processes
    double bothCpu = 0;    // the two together
    uint64_t bytes = 0;
    long peakKiB = 0;
    bool ok = true;
    double MBps() const { return static_cast<double>(bytes) / 1e6 / seconds; }
    double CpuPerGiB() const { return cpu / (static_cast<double>(bytes) / (1u << 30)); }
    double BothPerGiB() const { return bothCpu / (static_cast<double>(bytes) / (1u << 30)); }
};

// The CPU seconds used so far by the server under test.
using CpuClock = std::function<double()>;

// GETs every URL with its own curl in the clients' namespace at once and
// waits for all. `extra` goes to every curl (a rate limit, a time limit).
Figures Fetch(const ClientNamespace& clients, const std::vector<std::string>& urls,
              uint64_t bytesEach, const CpuClock& serverCpu, std::vector<std::string> extra = {}) {
    Figures run;
    ResidentPeak peak;
    double cpu0 = serverCpu();
    double clientCpu0 = CpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& url : urls) {
        std::vector<std::string> words{"curl", "-s", "-o", "/dev/null", "--max-time", "600"};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(url);
        pids.push_back(Start(clients.Client(words)));
    }
    for (pid_t pid : pids) {
        run.ok = Wait(pid) == 0 && run.ok;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu = serverCpu() - cpu0;
    run.clientCpu = CpuSeconds(RUSAGE_CHILDREN) - clientCpu0;
    run.bothCpu = run.cpu + run.clientCpu;
    run.bytes = bytesEach * urls.size();
    run.peakKiB = peak.Stop();
    return run;
}

// Each figure's own median over the rounds (the rate of one round and the CPU
// of another may be the middle ones); the peak memory is the highest seen.
Figures Median(const std::vector<Figures>& runs) {
    auto middle = [&](auto field) {
        std::vector<double> values;
        for (const Figures& run : runs) {
            values.push_back(field(run));
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Figures median = runs.front();
    median.seconds = middle([](const Figures& run) { return run.seconds; });
    median.cpu = middle([](const Figures& run) { return run.cpu; });
    median.clientCpu = middle([](const Figures& run) { return run.clientCpu; });
    median.bothCpu = middle([](const Figures& run) { return run.bothCpu; });
    for (const Figures& run : runs) {
        median.ok = median.ok && run.ok;
        median.peakKiB = std::max(median.peakKiB, run.peakKiB);
    }
    return median;
}

void Print(const char* name, const char* server, const Figures& run) {
    std::printf(
        "FIGURE %s, %s: %.0f MB/s (%.0f MB in %.2f s)%s; server CPU %.3f s = %.3f s per "
        "GiB (curl %.2f s; server and curl %.3f s per GiB)\n",
        name, server, run.MBps(), static_cast<double>(run.bytes) / 1e6, run.seconds,
        run.ok ? "" : " (a client failed)", run.cpu, run.CpuPerGiB(), run.clientCpu,
        run.BothPerGiB());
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
    std::string only;
    bool sharedCpus = false;
    for (int i = 1; i < argc; ++i) {
        sharedCpus = sharedCpus || std::strcmp(argv[i], "--shared-cpus") == 0;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0) {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const bool measureOne = only != "five", measureMany = only != "one";
    // Before the first thread or program starts: all inherit the servers' side.
    const CpuSides sides = sharedCpus ? CpuSides{} : CpuSides::Split();
    if (!sharedCpus && (!sides.Usable() || !StayOn(sides.server))) {
        std::fprintf(stderr,
                     "http_bench: too few CPUs to give servers and clients sides of their own; the "
                     "servers' CPU figures include the clients' receive work\n");
    }
    if (!kivo::test::EnterLoopbackNamespace("http_bench")) {
        return 1;
    }
    ClientNamespace clients;
    if (!clients.SetUp(sides)) {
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
    const std::string media = dir + "/media";  // the files alone: MiniDLNA scans this folder
    fs::create_directories(media);
    for (int i = 0; i < 6; ++i) {
        paths.push_back(media + "/file" + std::to_string(i) + ".mp3");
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
    MiniDlna minidlna;
    const bool withMiniDlna = minidlna.Launch(dir + "/minidlna", media, paths);
    const CpuClock minidlnaCpu = [&] { return minidlna.CpuSeconds(); };
    // The chain thread and the threads the web server starts to write files.
    const CpuClock kivoCpu = [] { return NamedThreadsCpuSeconds("kivo-chain", "kivo-send"); };
    const CpuClock baselineCpu = [&] { return baseline.CpuSeconds(); };
    std::vector<std::string> fiveOurs, fiveTheirs, fiveMiniDlna;
    for (int i = 1; i <= 5; ++i) {
        fiveOurs.push_back(ours(i));
        fiveTheirs.push_back(theirs(i));
        if (withMiniDlna) {
            fiveMiniDlna.push_back(minidlna.Url(host, static_cast<size_t>(i)));
        }
    }

    PrintLoad();
    if (sides.Usable()) {
        std::printf("FIGURE sides: servers on CPUs %s; clients and their receive work on CPUs %s\n",
                    CpuSides::List(sides.server).c_str(), CpuSides::List(sides.client).c_str());
    }
    // Warm the page cache and the code paths once.
    Fetch(clients, {ours(0)}, bigSize, kivoCpu);
    Fetch(clients, fiveTheirs, smallSize, baselineCpu);
    if (withMiniDlna) {
        Fetch(clients, {minidlna.Url(host, 0)}, bigSize, minidlnaCpu);
    }
    const long rest = kivo::bench::ResidentKiB();

    // The servers take turns in each round, so that all see the same load.
    std::vector<Figures> oneOurs, oneTheirs, oneMiniDlna, manyOurs, manyTheirs, manyMiniDlna;
    for (int r = 0; r < rounds; ++r) {
        if (measureOne) {
            oneTheirs.push_back(Fetch(clients, {theirs(0)}, bigSize, baselineCpu));
            oneOurs.push_back(Fetch(clients, {ours(0)}, bigSize, kivoCpu));
            if (withMiniDlna) {
                oneMiniDlna.push_back(
                    Fetch(clients, {minidlna.Url(host, 0)}, bigSize, minidlnaCpu));
            }
        }
        if (!measureMany) {
            continue;
        }
        manyTheirs.push_back(Fetch(clients, fiveTheirs, smallSize, baselineCpu));
        manyOurs.push_back(Fetch(clients, fiveOurs, smallSize, kivoCpu));
        if (withMiniDlna) {
            manyMiniDlna.push_back(Fetch(clients, fiveMiniDlna, smallSize, minidlnaCpu));
        }
    }
    auto report = [&](const char* name, const std::vector<Figures>& baselineRuns,
                      const std::vector<Figures>& ourRuns,
                      const std::vector<Figures>& miniDlnaRuns) {
        if (ourRuns.empty()) {
            return std::pair{Figures{}, true};  // not measured in this run
        }
        Figures base = Median(baselineRuns), kivo = Median(ourRuns);
        Print(name, "sendfile baseline", base);
        Print(name, "kivo", kivo);
        std::string line =
            "FIGURE " + std::string(name) + ": kivo at " +
            std::to_string(std::lround(100.0 * kivo.MBps() / base.MBps())) +
            "% of the baseline's MB/s, " +
            std::to_string(std::lround(100.0 * kivo.CpuPerGiB() / base.CpuPerGiB())) +
            "% of its CPU per GiB";
        bool ok = base.ok && kivo.ok;
        if (!miniDlnaRuns.empty()) {
            Figures other = Median(miniDlnaRuns);
            Print(name, "MiniDLNA", other);
            line += "; " + std::to_string(std::lround(100.0 * kivo.MBps() / other.MBps())) +
                    "% of MiniDLNA's MB/s, " +
                    std::to_string(std::lround(100.0 * kivo.CpuPerGiB() / other.CpuPerGiB())) +
                    "% of its CPU per GiB";
            ok = ok && other.ok;
        }
        std::printf("%s\n", line.c_str());
        return std::pair{kivo, ok};
    };
    auto [b, oneOk] = report("one GET", oneTheirs, oneOurs, oneMiniDlna);
    auto [d, manyOk] = report("five concurrent GETs", manyTheirs, manyOurs, manyMiniDlna);

    if (!measureOne || !measureMany) {
        PrintLoad();
        chain.Stop();
        chainThread.join();
        return oneOk && manyOk ? 0 : 1;
    }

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
    Figures slow = Fetch(clients, std::vector<std::string>(most, ours(0)), 0, kivoCpu,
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
    return oneOk && manyOk ? 0 : 1;
}
