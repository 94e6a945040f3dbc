// A library of 100,000 and of 1,000,000 small tagged MPEG files (1,000 and
// 10,000 album folders), generated once into a cache folder and reused, each
// catalogued afresh in a process of its own and browsed over HTTP. Prints,
// for both sizes side by side with the growth and the goal:
//   - first pass files/s, overall and over its last tenth (sustained to the end),
//   - second pass time over the unchanged tree,
//   - Browse pages of 100 (first, middle, last) of a category (All Music, the
//     Albums groups) and of a folder, in catalog order and sorted by title or date,
//   - BrowseMetadata of one item,
//   - resident memory idle after the passes and the Browse load, and the peak,
//   - the catalog's size on disk.
//
// Opens sockets: run it inside a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; nice ./million_bench [parts]'
// parts: 100,000 files each (default 10, so the sizes are 100,000 and 1,000,000);
// a second argument "large" leaves the smaller library out.
// The cache folder is $KIVO_BENCH_CACHE or ~/.cache/kivo-bench (4 KiB of disk per file).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "bench/support/browse_client.h"
#include "bench/support/generated_library.h"
#include "server/catalog/catalog_store.h"
#include "server/library/ingest.h"
#include "server/library/network_side.h"
#include "server/library/rescan.h"
#include "server/upnp/device_stack.h"
#include "tests/support/catalog_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kivo::bench;

constexpr const char* kControl = "/MediaServer_ContentDirectory/control";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of this process so far (its threads, not its extractors).
double CpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakResidentKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Rows whose texts wait to enter the search indexes.
long SearchWaiting(kivo::catalog::CatalogStore& store) {
    auto row = store.RunRowQuery(
        "SELECT (SELECT count(*) FROM SearchAdded) + (SELECT count(*) FROM SearchRemoved) + "
        "(SELECT count(*) FROM SearchPiecesAdded) + (SELECT count(*) FROM SearchPiecesRemoved), "
        "0, NULL, NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0;");
    return row ? row->Row().Key : -1;
}

// Figures of one size, written by the child as "name value" lines.
using Figures = std::map<std::string, double>;

void Put(FILE* out, const std::string& name, double value) {
    std::fprintf(out, "%s %.6f\n", name.c_str(), value);
    std::fflush(out);
}

// Median answer time in ms of a request asked `rounds` times; -1 on a failure
// or when the answer does not hold `expected` objects (when >= 0).
// `first` (when given) gets the time of the first answer, which may pay for
// what later ones find ready (a kept listing made after the catalog changed).
double Timed(BrowseClient& client, const std::string& request, int rounds, long expected,
             double* first = nullptr) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const BrowseAnswer answer = client.Ask(request);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (first != nullptr && i == 0)
            *first = ms.back();
        if (!answer.ok || (expected >= 0 && answer.numberReturned != expected))
            return -1;
    }
    return Median(ms);
}

// Catalogues and browses one library; runs in a child process.
int MeasureOne(const std::string& shared, long files, const fs::path& dir, FILE* out) {
    setenv("KIVO_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    const fs::path db = dir / "db";
    fs::create_directories(db);
    kivo::test::CreateCatalog(db.string());
    kivo::catalog::CatalogStore store;
    if (!store.Open(db.string() + "/"))
        return 1;
    kivo::library::LibraryState state;
    // The passes read metadata with the extractor of this build.
    state.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    kivo::library::RescanActions noTimer;
    if (kivo::library::AddSharedFolder(state, &store, shared, noTimer) != 1)
        return 1;

    // The files met are sampled each second to see the rate at the end.
    std::atomic<bool> passDone{false};
    std::vector<std::pair<double, long>> samples;
    const auto firstStart = Clock::now();
    const double cpuStart = CpuSeconds();
    std::thread sampler([&] {
        while (!passDone.load()) {
            for (int i = 0; i < 10 && !passDone.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (passDone.load())
                break;
            // The pass's own count: a count of the rows would hold the store.
            samples.emplace_back(SecondsSince(firstStart),
                                 static_cast<long>(state.passRecord.Progress().filesSeen.load()));
        }
    });
    kivo::library::CheckSharedFolders(state, &store, false);
    const double first = SecondsSince(firstStart);
    passDone = true;
    sampler.join();
    const long items = store.CountItemsByClass().Audio;
    Put(out, "items", static_cast<double>(items));
    Put(out, "first_pass_s", first);
    Put(out, "first_rate", items / first);
    Put(out, "first_cpu_us_per_file", (CpuSeconds() - cpuStart) * 1e6 / std::max(1L, items));
    // The rate over the last tenth: from the last sample at or below 90 %.
    double tailRate = items / first;
    for (const auto& [t, count] : samples) {
        if (count <= items * 9 / 10 && first > t)
            tailRate = (items - count) / (first - t);
    }
    Put(out, "tail_rate", tailRate);
    // The rate in each tenth of the files, from the samples on either side.
    for (int tenth = 0; tenth < 10; ++tenth) {
        const long from = items * tenth / 10, to = items * (tenth + 1) / 10;
        double startT = 0, endT = first;
        long startCount = 0, endCount = items;
        for (const auto& [t, count] : samples) {
            if (count <= from) {
                startT = t;
                startCount = count;
            }
            if (count >= to && t < endT) {
                endT = t;
                endCount = count;
            }
        }
        char name[32];
        std::snprintf(name, sizeof name, "tenth_rate %02d", tenth + 1);
        Put(out, name, endT > startT ? (endCount - startCount) / (endT - startT) : 0);
    }
    // The search indexes take the pass's rows after it, in slices.
    const auto searchStart = Clock::now();
    while (SearchWaiting(store) > 0 && SecondsSince(searchStart) < 600)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Put(out, "search_catchup_s", SecondsSince(searchStart));
    Put(out, "search_rate", items / SecondsSince(firstStart));

    const auto secondStart = Clock::now();
    kivo::library::CheckSharedFolders(state, &store, false);
    Put(out, "second_pass_s", SecondsSince(secondStart));
    Put(out, "peak_rss_mb", PeakResidentKiB() / 1024.0);
    Put(out, "idle_rss_after_pass_mb", ResidentKiB() / 1024.0);
    Put(out, "cache_mb", store.CacheBytes() / 1048576.0);

    kivo::platform::Semaphore queryWorkerDone(0, 64);
    kivo::library::NetworkSide::Options options;
    options.iconFolder = db.string() + "/";
    kivo::library::NetworkSide side(options);
    side.NetworkSideUp(store, queryWorkerDone);
    if (side.Server() == nullptr || side.Server()->Device() == nullptr)
        return 1;
    const uint16_t port = kivo::upnp::GetWebServerPort(*side.Server()->Device());
    auto client = std::make_unique<BrowseClient>(port);
    // The first request after the start, apart: it waits for the device's
    // start-up (the silence between its byebye and alive messages).
    {
        const auto start = Clock::now();
        const bool ok = client->Ask(BrowseRequest(kControl, "0", "BrowseMetadata", 0, 0, "")).ok;
        Put(out, "first_request_ms",
            ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1);
    }

    const std::string album =
        shared + (files > kFilesPerPart ? "/part-00" : "") + "/Artist 0000/Album 00000";
    const auto folder = kivo::library::FindRowByExactPath(store, album);
    const std::string folderId = folder ? std::to_string(folder->Key) : "0";
    const long albums = files / kFilesPerFolder;
    struct Page {
        const char* name;
        std::string id;
        long start;
        long total;
        const char* sort;
    };
    std::vector<Page> pages;
    for (const char* sort : {"", "+dc:title", "+dc:date"}) {
        const std::string suffix = *sort ? std::string(" ") + sort : "";
        pages.push_back({"", "6", 0, items, sort});
        pages.push_back({"", "6", items / 2, items, sort});
        pages.push_back({"", "6", items - 100, items, sort});
        pages.push_back({"", folderId, 0, kFilesPerFolder, sort});
    }
    for (long start : {0L, albums / 2, albums - 100})
        pages.push_back({"", "5", start, albums, ""});
    double worst = 0, firstWorst = 0;
    for (const Page& page : pages) {
        const std::string request =
            BrowseRequest(kControl, page.id, "BrowseDirectChildren", page.start, 100, page.sort);
        double firstMs = 0;
        const double ms = Timed(*client, request, 15, 100, &firstMs);
        firstWorst = std::max(firstWorst, firstMs);
        const char* where = page.start == 0                  ? "first"
                            : page.start + 100 >= page.total ? "last"
                                                             : "middle";
        const std::string container = page.id == "6"   ? "All Music"
                                      : page.id == "5" ? "Albums"
                                                       : "a folder";
        const std::string name = std::string(container) + ", " + where + " page" +
                                 (*page.sort ? std::string(", ") + page.sort : std::string());
        Put(out, "browse_ms " + name, ms);
        Put(out, "browse_first_ms " + name, firstMs);
        worst = ms < 0 ? 1e9 : std::max(worst, ms);
    }
    Put(out, "browse_worst_ms", worst);
    Put(out, "browse_first_worst_ms", firstWorst);
    auto item = store.SelectChildren(folder ? folder->Key : 13, 0);
    const std::string itemId = item ? std::to_string(item->Row().Key) : "0";
    item.reset();
    Put(out, "metadata_ms",
        Timed(*client, BrowseRequest(kControl, itemId, "BrowseMetadata", 0, 0, ""), 200, 1));

    // The web server closes idle connections after 3 s.
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    Put(out, "idle_rss_mb", ResidentKiB() / 1024.0);
    side.NetworkSideDown();
    store.Close();
    const std::string file = (db / kivo::catalog::CatalogStore::kFileName).string();
    Put(out, "catalog_mb", (FileBytes(file) + FileBytes(file + "-wal")) / 1048576.0);
    return 0;
}

Figures RunOne(const std::string& shared, long files) {
    std::string pattern = "/tmp/kivo-million-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    const fs::path dir = pattern;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        FILE* out = ::fdopen(pipeFds[1], "w");
        ::_exit(MeasureOne(shared, files, dir, out));
    }
    ::close(pipeFds[1]);
    Figures figures;
    FILE* in = ::fdopen(pipeFds[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
        std::string text(line);
        const size_t space = text.rfind(' ');
        if (space != std::string::npos)
            figures[text.substr(0, space)] = std::atof(text.c_str() + space + 1);
    }
    std::fclose(in);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "the run over %ld files failed\n", files);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int parts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // "large": only the larger library (while working on it).
    const bool largeOnly = argc > 2 && std::string(argv[2]) == "large";
    const std::string cache = DefaultCacheFolder();
    std::printf("library cache: %s\n", cache.c_str());
    if (!EnsureLibrary(cache, parts))
        return 1;
    // Only the parts asked for may lie in the cache folder when it is shared
    // whole (one part alone is shared by its own folder).
    for (int extra = parts; parts > 1 && fs::exists(PartFolder(cache, extra)); ++extra) {
        std::fprintf(stderr,
                     "%s holds more than %d parts; remove the rest or set KIVO_BENCH_CACHE\n",
                     cache.c_str(), parts);
        return 1;
    }
    const long smallFiles = kFilesPerPart, largeFiles = static_cast<long>(parts) * kFilesPerPart;
    std::printf("load average before: %s\n", LoadAverage().c_str());
    const Figures small = largeOnly ? Figures{} : RunOne(PartFolder(cache, 0), smallFiles);
    std::printf("load average after %ld: %s\n", smallFiles, LoadAverage().c_str());
    const Figures large = parts > 1 ? RunOne(cache, largeFiles) : small;
    std::printf("load average after %ld: %s\n\n", largeFiles, LoadAverage().c_str());

    struct Goal {
        const char* figure;
        const char* text;
        double limit;
        bool atLeast;
    };
    const std::vector<Goal> goals = {
        {"first_rate", "first pass, files/s", 10000, true},
        {"tail_rate", "  over its last tenth, files/s", 10000, true},
        {"search_catchup_s", "search indexes complete, s after the pass", 0, false},
        {"search_rate", "  files/s up to then", 0, false},
        {"first_cpu_us_per_file", "  CPU of the catalog process, us per file", 0, false},
        {"second_pass_s", "second pass, s", 5, false},
        {"metadata_ms", "BrowseMetadata, ms", 0.5, false},
        {"browse_worst_ms", "slowest Browse page of 100, ms", 2, false},
        {"browse_first_worst_ms", "  its slowest first answer after the passes, ms", 0, false},
        {"first_request_ms", "  the first request, at the device's start-up, ms", 0, false},
        {"idle_rss_mb", "idle resident memory, MB", 30, false},
        {"idle_rss_after_pass_mb", "  right after the passes, MB", 30, false},
        {"peak_rss_mb", "peak resident memory, MB", 0, false},
        {"cache_mb", "page cache after the passes, MB", 0, false},
        {"catalog_mb", "catalog on disk, MB", 0, false}};
    std::printf("%-46s %12s %12s %8s %10s\n", "figure", std::to_string(smallFiles).c_str(),
                std::to_string(largeFiles).c_str(), "growth", "goal");
    auto row = [&](const std::string& name, double a, double b, const std::string& goal,
                   const char* verdict) {
        std::printf("%-46s %12.3f %12.3f %7.2fx %10s %s\n", name.c_str(), a, b, a != 0 ? b / a : 0,
                    goal.c_str(), verdict);
    };
    std::printf("items catalogued                               %12.0f %12.0f\n",
                small.count("items") ? small.at("items") : 0,
                large.count("items") ? large.at("items") : 0);
    bool allMet = true;
    for (const Goal& goal : goals) {
        const double a = small.count(goal.figure) ? small.at(goal.figure) : -1;
        const double b = large.count(goal.figure) ? large.at(goal.figure) : -1;
        const char* verdict = "";
        std::string goalText;
        if (goal.limit > 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%s %g", goal.atLeast ? ">=" : "<", goal.limit);
            goalText = text;
            const bool met = goal.atLeast ? (a >= goal.limit && b >= goal.limit)
                                          : (a >= 0 && b >= 0 && a < goal.limit && b < goal.limit);
            verdict = met ? "OK" : "MISSED";
            allMet = allMet && met;
        }
        row(goal.text, a, b, goalText, verdict);
    }
    for (const auto& [name, b] : large) {
        if (name.rfind("tenth_rate ", 0) == 0)
            row("  first pass, tenth " + name.substr(11) + ", files/s",
                small.count(name) ? small.at(name) : -1, b, "", "");
    }
    for (const auto& [name, a] : small) {
        if (name.rfind("browse_ms ", 0) == 0)
            row("  " + name.substr(10) + ", ms", a, large.count(name) ? large.at(name) : -1, "",
                "");
    }
    std::printf("first answers (the first of each page after the passes):\n");
    for (const auto& [name, a] : small) {
        if (name.rfind("browse_first_ms ", 0) == 0)
            row("  " + name.substr(16) + ", ms", a, large.count(name) ? large.at(name) : -1, "",
                "");
    }
    std::printf(
        "(+dc:date is passed over as no sort word of the server: those pages come in "
        "title order)\n");
    std::printf("\n%s\n", allMet ? "every goal met" : "some goals missed");
    return 0;
}
