// The live library: how soon copied files are visible, what watching costs.
// Each server runs in a process of its own (the media server with its folder
// watcher and device), driven over a pipe and browsed over HTTP, so that its
// CPU time is its own. Prints:
//   - 10,000 files copied into a shared folder (as 100 album folders, and
//     into one folder): the copy's length, how long after the copy ends All
//     Music lists them all, the folder visits and the server's CPU time,
//     side by side with one pass over the same files (the baseline: the
//     files already there when the folder is shared). The CPU time is the
//     server process's (every thread) and its metadata extractors' (ended or
//     still kept), from the copy's start until the watcher has nothing left
//     to visit, less what answering the bench's own Browse polls cost (the
//     query worker's time, which answers nothing else, and the UPnP
//     thread's share measured per poll after the copy on the same server);
//     a breakdown by thread follows;
//   - an idle server watching 100,000 files (the generated library's part
//     00): its CPU time over 30 idle seconds, and its resident memory;
//   - the memory of the watches: user space and kernel (slab), per watch,
//     for 20,000 watched folders.
//
// Opens sockets: run it inside a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; ./live_bench [files] [idle-seconds] [rounds]'
// (idle-seconds 0: the copies and the baseline alone; rounds: 3).
// The 100,000-file library lives in $KIVO_BENCH_CACHE or ~/.cache/kivo-bench.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "bench/support/browse_client.h"
#include "bench/support/generated_library.h"
#include "common/bstr_text.h"
#include "server/catalog/catalog_store.h"
#include "server/library/folder_watch.h"
#include "server/library/library_watch.h"
#include "server/library/media_server_core.h"
#include "server/library/network_side.h"
#include "server/upnp/device_stack.h"
#include "tests/support/catalog_file.h"
#include "tests/support/media_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::library::MediaServerCore;

constexpr const char* kControl = "/MediaServer_ContentDirectory/control";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server process's CPU times as one line: "<self> <ended children>
// <live children> name=seconds..." (thread names hold no blanks here).
std::string CpuLine() {
    const kivo::bench::CpuTimes times = kivo::bench::ReadCpuTimes();
    std::string line = std::to_string(times.self) + " " + std::to_string(times.endedChildren) +
                       " " + std::to_string(times.liveChildren);
    for (const auto& [name, seconds] : times.threads)
        line += " " + name + "=" + std::to_string(seconds);
    return line;
}

double CpuSeconds() {
    return kivo::bench::ReadCpuTimes().Total();
}

kivo::bench::CpuTimes ParseCpu(std::istream& in) {
    kivo::bench::CpuTimes times;
    in >> times.self >> times.endedChildren >> times.liveChildren;
    std::string pair;
    while (in >> pair) {
        const std::size_t equals = pair.rfind('=');
        if (equals != std::string::npos)
            times.threads[pair.substr(0, equals)] = std::atof(pair.c_str() + equals + 1);
    }
    return times;
}

// Where a server's CPU went between two readings.
struct CpuShares {
    double total = 0;
    double events = 0;      // kivo-watch: reading the kernel's events
    double visits = 0;      // kivo-watch-pass: the visits of changed folders
    double passes = 0;      // kivo-pass, and threads that ended between the readings
    double commits = 0;     // kivo-commit
    double extractors = 0;  // the metadata extractor processes
    double queries = 0;     // kivo-query: Browse answers (the bench's polls alone)
    double upnp = 0;        // kivo-upnp, kivo-send: requests, answers sent, events
    double rest = 0;        // the other threads

    static CpuShares Between(const kivo::bench::CpuTimes& before,
                             const kivo::bench::CpuTimes& after) {
        CpuShares shares;
        shares.total = after.Total() - before.Total();
        shares.extractors =
            after.endedChildren + after.liveChildren - before.endedChildren - before.liveChildren;
        double named = 0;
        for (const auto& [name, seconds] : after.threads) {
            const auto was = before.threads.find(name);
            const double spent = seconds - (was == before.threads.end() ? 0 : was->second);
            named += spent;
            if (name == "kivo-watch")
                shares.events += spent;
            else if (name == "kivo-watch-pass")
                shares.visits += spent;
            else if (name == "kivo-pass")
                shares.passes += spent;
            else if (name == "kivo-commit")
                shares.commits += spent;
            else if (name == "kivo-query")
                shares.queries += spent;
            else if (name == "kivo-upnp" || name == "kivo-send")
                shares.upnp += spent;
            else
                shares.rest += spent;
        }
        // Threads alive at the first reading and gone at the second: the
        // passes' (the only ones that end while the server runs).
        shares.passes += (after.self - before.self) - named;
        return shares;
    }
};

// Dates every file and folder below `root` a minute back: a library already
// on disk, which a pass catalogues at once.
void DateBack(const std::string& root) {
    const auto past = fs::file_time_type::clock::now() - 1min;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::last_write_time(entry.path(), past);
}

// ---- The server process ----------------------------------------------------
//
// Commands, one a line on `commands`, each answered with one line on `answers`
// (not standard output: the server writes its trace of answers there):
//   share PATH   -> "shared <pass seconds> <cpu seconds of the pass>"
//   status       -> "status <cpu seconds> <visits> <pending> <watched> <rss KiB>"
//   cpu          -> "cpu " CpuLine()
//   quit         -> (ends)
// The first line it writes is "port <web server port>".
int ServeCommands(const std::string& home, FILE* commands, FILE* answers) {
    setenv("KIVO_REGISTRY_DIR", (home + "/registry").c_str(), 1);
    kivo::test::CreateCatalog(home);
    MediaServerCore core;
    core.library.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    if (core.Start(home + "/kivo-media-server") != kivo::common::kS_OK ||
        core.Network() == nullptr || core.Network()->Server()->Device() == nullptr)
        return 1;
    const auto waitForPasses = [&] {
        while (core.library.PassUnderWay())
            std::this_thread::sleep_for(20ms);
    };
    waitForPasses();
    std::fprintf(
        answers, "port %u\n",
        static_cast<unsigned>(kivo::upnp::GetWebServerPort(*core.Network()->Server()->Device())));
    std::fflush(answers);
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, commands) != nullptr) {
        line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line.rfind("share ", 0) == 0) {
            const double cpu = CpuSeconds();
            const auto start = Clock::now();
            core.AddSharedFolder(kivo::common::WidenBytes(line.substr(6)));
            waitForPasses();
            std::fprintf(answers, "shared %.3f %.3f\n", SecondsSince(start), CpuSeconds() - cpu);
        } else if (line == "cpu") {
            std::fprintf(answers, "cpu %s\n", CpuLine().c_str());
        } else if (line == "status") {
            const kivo::library::WatchStatus watch = core.Watch()->Status();
            std::fprintf(answers, "status %.3f %llu %llu %llu %ld\n", CpuSeconds(),
                         static_cast<unsigned long long>(watch.visits),
                         static_cast<unsigned long long>(watch.pending),
                         static_cast<unsigned long long>(watch.watched),
                         kivo::bench::ResidentKiB());
        } else {
            break;
        }
        std::fflush(answers);
    }
    core.Stop();
    return 0;
}

// The parent's end of a server process.
class Server {
  public:
    explicit Server(const std::string& home) {
        // The child must not print what this process has not written yet.
        std::fflush(stdout);
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            if (FILE* quiet = std::freopen("/dev/null", "w", stdout); quiet == nullptr)
                std::_Exit(1);
            std::_Exit(ServeCommands(home, ::fdopen(toChild[0], "r"), ::fdopen(fromChild[1], "w")));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
        std::istringstream first(Line());
        std::string word;
        first >> word >> port_;
    }
    ~Server() {
        std::fputs("quit\n", in_);
        std::fclose(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(out_);
    }
    uint16_t Port() const { return port_; }

    struct Shared {
        double seconds = -1, cpu = -1;
    };
    Shared Share(const std::string& path) {
        std::istringstream answer(Ask("share " + path));
        std::string word;
        Shared shared;
        answer >> word >> shared.seconds >> shared.cpu;
        return shared;
    }
    kivo::bench::CpuTimes Cpu() {
        std::istringstream answer(Ask("cpu"));
        std::string word;
        answer >> word;
        return ParseCpu(answer);
    }
    struct Status {
        double cpu = -1;
        unsigned long long visits = 0, pending = 0, watched = 0;
        long rssKiB = -1;
    };
    Status Now() {
        std::istringstream answer(Ask("status"));
        std::string word;
        Status status;
        answer >> word >> status.cpu >> status.visits >> status.pending >> status.watched >>
            status.rssKiB;
        return status;
    }

  private:
    std::string Ask(const std::string& command) {
        std::fprintf(in_, "%s\n", command.c_str());
        std::fflush(in_);
        return Line();
    }
    std::string Line() {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, out_) == nullptr) {
            std::fprintf(stderr, "live_bench: the server process ended\n");
            std::exit(1);
        }
        return buffer;
    }

    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    unsigned port_ = 0;
};

long AllMusic(kivo::bench::BrowseClient& client) {
    return client.Ask(kivo::bench::BrowseRequest(kControl, "6", "BrowseDirectChildren", 0, 1, ""))
        .totalMatches;
}

struct CopyFigures {
    double copySeconds = 0;
    double visibleAfterCopy = -1;  // -1: not all visible within the limit
    unsigned long long visits = 0;
    CpuShares cpu;
    long polls = 0;
    double pollUpnp = 0;  // CPU seconds of the UPnP thread for one poll
    double Polls() const { return cpu.queries + polls * pollUpnp; }
    double Cpu() const { return cpu.total - Polls(); }
};

// Shares an empty folder, copies `source`'s content into it with cp and
// waits until All Music lists `files` items.
CopyFigures CopyIn(const fs::path& work, const std::string& source, const std::string& into,
                   long files) {
    const std::string home = (work / "home").string();
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string share = (work / "share").string();
    fs::remove_all(share);
    fs::create_directories(share + "/" + into);
    Server server(home);
    server.Share(share);
    kivo::bench::BrowseClient client(server.Port());
    const Server::Status before = server.Now();
    const kivo::bench::CpuTimes cpuBefore = server.Cpu();

    CopyFigures figures;
    const auto start = Clock::now();
    const std::string command = "cp -r '" + source + "/.' '" + share + "/" + into + "'";
    if (std::system(command.c_str()) != 0)
        return figures;
    const auto copied = Clock::now();
    figures.copySeconds = std::chrono::duration<double>(copied - start).count();
    long listed = 0;
    while (SecondsSince(copied) < 60) {
        listed = AllMusic(client);
        ++figures.polls;
        if (listed == files) {
            figures.visibleAfterCopy = SecondsSince(copied);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (figures.visibleAfterCopy < 0)
        std::printf("(only %ld of %ld listed after 60 s)\n", listed, files);
    // Until the watcher is done (the folder times written), for the CPU.
    Server::Status after = server.Now();
    for (int i = 0; i < 300 && after.pending != 0; ++i) {
        std::this_thread::sleep_for(100ms);
        after = server.Now();
    }
    figures.visits = after.visits - before.visits;
    figures.cpu = CpuShares::Between(cpuBefore, server.Cpu());
    // What one poll costs the UPnP thread, on the same server with nothing
    // else to do.
    constexpr int kCalibrationPolls = 200;
    const kivo::bench::CpuTimes calibrationStart = server.Cpu();
    for (int i = 0; i < kCalibrationPolls; ++i)
        AllMusic(client);
    figures.pollUpnp = CpuShares::Between(calibrationStart, server.Cpu()).upnp / kCalibrationPolls;
    return figures;
}

// One pass over the files already in `folder`, in a fresh server.
struct PassFigures {
    double seconds = 0;
    CpuShares cpu;
};
PassFigures PassOver(const fs::path& work, const std::string& folder) {
    const std::string home = (work / "home").string();
    fs::remove_all(home);
    fs::create_directories(home);
    Server server(home);
    const kivo::bench::CpuTimes before = server.Cpu();
    PassFigures figures;
    figures.seconds = server.Share(folder).seconds;
    // What the pass changed is published with the update ids at most 2 s
    // later: that is the pass's cost too, as it is the copies'.
    std::this_thread::sleep_for(2500ms);
    figures.cpu = CpuShares::Between(before, server.Cpu());
    return figures;
}

// `cpu.upnp` is the UPnP thread's time beside the polls.
void PrintShares(const char* what, const CpuShares& cpu, double polls) {
    std::printf("%-44s %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", what, cpu.events,
                cpu.visits, cpu.passes, cpu.commits, cpu.extractors, cpu.upnp + cpu.queries - polls,
                cpu.rest, polls);
}

long MemInfoKiB(const char* key) {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    long value = -1;
    std::string unit;
    while (meminfo >> name >> value >> unit) {
        if (name == std::string(key) + ":")
            return value;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 10000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const bool copiesAlone = argc > 2 && idleSeconds == 0;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const long albums = files / kivo::bench::kFilesPerFolder;
    std::printf("live library benchmark, load %s, %ld files copied, %d idle seconds\n",
                kivo::bench::LoadAverage().c_str(), files, idleSeconds);
    char pattern[] = "/tmp/kivo-live-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path work(pattern);

    // The files to copy: album folders of 100, and the same files in one folder.
    const std::string albumsSource = (work / "albums").string();
    if (!kivo::bench::WriteAlbums(albumsSource, 0, static_cast<int>(albums)))
        return 1;
    const std::string flatSource = (work / "flat").string();
    fs::create_directories(flatSource);
    long written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(albumsSource)) {
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), flatSource + "/" + std::to_string(written++) + ".mp3");
    }
    DateBack(albumsSource);
    DateBack(flatSource);

    // The machine is shared: each figure is the median of a few rounds, each
    // round the copies and the baseline one after the other.
    struct Row {
        const char* what = "";
        std::vector<double> copy, visible, visits, cpu;
        std::vector<CpuShares> shares;
        std::vector<double> polls;
    };
    Row rows[3];
    rows[0].what = "100 album folders copied in (cp -r)";
    rows[1].what = "into one folder already shared";
    rows[2].what = "baseline: one pass over the same files";
    std::printf("\n%-5s %-44s %7s %13s %7s %12s\n", "round", "copy of the files", "copy s",
                "all visible s", "visits", "server CPU s");
    for (int round = 1; round <= rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            const CopyFigures copy = CopyIn(work, i == 0 ? albumsSource : flatSource,
                                            i == 0 ? std::string() : std::string("flat"), written);
            Row& row = rows[i];
            row.copy.push_back(copy.copySeconds);
            row.visible.push_back(copy.visibleAfterCopy);
            row.visits.push_back(static_cast<double>(copy.visits));
            row.cpu.push_back(copy.Cpu());
            row.shares.push_back(copy.cpu);
            row.polls.push_back(copy.Polls());
            std::printf("%-5d %-44s %7.2f %13.2f %7llu %12.2f\n", round, row.what, copy.copySeconds,
                        copy.visibleAfterCopy, copy.visits, copy.Cpu());
            std::fflush(stdout);
        }
        const PassFigures pass = PassOver(work, albumsSource);
        rows[2].visible.push_back(pass.seconds);
        rows[2].cpu.push_back(pass.cpu.total);
        rows[2].shares.push_back(pass.cpu);
        rows[2].polls.push_back(0);
        std::printf("%-5d %-44s %7s %13.2f %7s %12.2f\n", round, rows[2].what, "-", pass.seconds,
                    "-", pass.cpu.total);
        std::fflush(stdout);
    }
    using kivo::bench::Median;
    const double passCpu = Median(rows[2].cpu);
    std::printf("\nmedian of %d rounds, load %s\n", rounds, kivo::bench::LoadAverage().c_str());
    std::printf("%-44s %7s %13s %7s %12s %8s\n", "copy of the files", "copy s", "all visible s",
                "visits", "server CPU s", "x pass");
    for (int i = 0; i < 2; ++i) {
        std::printf("%-44s %7.2f %13.2f %7.0f %12.2f %8.2f\n", rows[i].what, Median(rows[i].copy),
                    Median(rows[i].visible), Median(rows[i].visits), Median(rows[i].cpu),
                    Median(rows[i].cpu) / passCpu);
    }
    std::printf("%-44s %7s %13.2f %7s %12.2f %8.2f\n", rows[2].what, "-", Median(rows[2].visible),
                "-", passCpu, 1.0);
    std::printf("goal: all visible within 5 s of the copy's end; the copy costs about a pass\n");
    std::printf(
        "(server CPU: every thread of the server process and its metadata extractors, ended\n"
        " or still kept, from the copy's start until nothing waits for a visit, less the\n"
        " bench's own Browse polls; for the baseline, from the share until 2.5 s after its\n"
        " pass, when the update ids it caused are out)\n");
    std::printf("\n%-44s %7s %7s %7s %7s %7s %7s %7s %7s\n", "server CPU s by thread (medians)",
                "events", "visits", "passes", "commits", "extract", "upnp", "rest", "polls");
    for (const Row& row : rows) {
        const auto median = [&](double CpuShares::*field) {
            std::vector<double> values;
            for (const CpuShares& shares : row.shares)
                values.push_back(shares.*field);
            return Median(values);
        };
        CpuShares shares;
        shares.events = median(&CpuShares::events);
        shares.visits = median(&CpuShares::visits);
        shares.passes = median(&CpuShares::passes);
        shares.commits = median(&CpuShares::commits);
        shares.extractors = median(&CpuShares::extractors);
        shares.rest = median(&CpuShares::rest);
        // The UPnP thread's share beside the polls, as PrintShares shows it.
        std::vector<double> upnp;
        for (std::size_t i = 0; i < row.shares.size(); ++i)
            upnp.push_back(row.shares[i].upnp + row.shares[i].queries - row.polls[i]);
        shares.upnp = Median(upnp);
        PrintShares(row.what, shares, Median(row.polls));
    }

    if (copiesAlone) {
        fs::remove_all(work);
        return 0;
    }

    // Idle with 100,000 watched files.
    const std::string cache = kivo::bench::DefaultCacheFolder();
    if (kivo::bench::EnsureLibrary(cache, 1)) {
        const std::string home = (work / "home").string();
        fs::remove_all(home);
        fs::create_directories(home);
        Server server(home);
        const Server::Shared first = server.Share(kivo::bench::PartFolder(cache, 0));
        std::this_thread::sleep_for(
            5s);  // the web server's idle connections closed, the pass's memory given back
        const Server::Status before = server.Now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const Server::Status after = server.Now();
        std::printf("\nidle server watching %d files in %llu folders (first pass %.1f s)\n",
                    kivo::bench::kFilesPerPart, after.watched, first.seconds);
        std::printf("  CPU over %d idle seconds: %.3f s   visits: %llu   resident: %.1f MB\n",
                    idleSeconds, after.cpu - before.cpu, after.visits - before.visits,
                    after.rssKiB / 1024.0);
        std::printf("  goal: no CPU between events (0.000 s)\n");
    }

    // Memory of the watches themselves.
    constexpr int kFolders = 20000;
    const std::string many = (work / "many").string();
    for (int i = 0; i < kFolders; ++i)
        fs::create_directories(many + "/" + std::to_string(i / 100) + "/" + std::to_string(i));
    {
        const long rssBefore = kivo::bench::ResidentKiB();
        const long slabBefore = MemInfoKiB("Slab");
        auto watches = std::make_unique<kivo::library::FolderWatches>();
        for (int i = 0; i < kFolders; ++i)
            watches->Add(many + "/" + std::to_string(i / 100) + "/" + std::to_string(i));
        const long rssAfter = kivo::bench::ResidentKiB();
        const long slabAfter = MemInfoKiB("Slab");
        const auto counts = watches->CurrentCounts();
        watches.reset();
        std::printf(
            "\nmemory of %zu watches: user space %.0f bytes/watch (RSS %+ld KiB), "
            "kernel slab %.0f bytes/watch (%+ld KiB, machine-wide: noisy)\n",
            counts.watched, (rssAfter - rssBefore) * 1024.0 / counts.watched, rssAfter - rssBefore,
            (slabAfter - slabBefore) * 1024.0 / counts.watched, slabAfter - slabBefore);
    }
    fs::remove_all(work);
    return 0;
}
