// Rescan benchmark: generates a tree of 20,000 media files in 200 folders
// (MP3 with ID3v2 tags and MPEG frames, JPEG, PNG, text), shares it in a copy
// of the delivered catalog and measures the first pass (everything
// ingested), a second pass over the unchanged tree, and the peak resident
// memory of the process. Prints the figures and whether each meets its goal.
//
// Usage: library_bench [files-per-folder]   (default 100, 200 folders)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/support/bench_figures.h"
#include "server/catalog/catalog_store.h"
#include "server/library/rescan.h"
#include "tests/support/catalog_file.h"
#include "tests/support/media_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 10 groups of 20 folders make the 200 folders; with the default 100 files in each, the tree holds
// 10 * 20 * 100 = 20,000 files.
constexpr int kGroups = 10;
constexpr int kFoldersPerGroup = 20;

// The kernel keeps this as a high-water mark that never falls while the process lives, so a later
// reading includes everything before it. Linux reports it in kilobytes, which the 1024 divisions
// in main rely on.
long PeakResidentKilobytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User and system time of the whole process (every thread), or of the ended
// metadata extractor processes, in seconds.
double CpuSeconds(int who = RUSAGE_SELF) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    // Seconds and microseconds are summed apart and joined at the end: 1 s + 2 s with 600,000 us +
    // 700,000 us gives 3 + 1.3 = 4.3 s. Dividing by the floating-point 1e6 keeps the fraction.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double ProcessCpuSeconds() {
    return CpuSeconds(RUSAGE_SELF);
}

// Peak resident memory of the largest ended extractor process.
long ExtractorPeakKilobytes() {
    // For RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for, and
    // ru_maxrss is the largest single one, not their sum.
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// The steady clock never jumps when the system time is set, so a pass can't come out negative or
// stretched.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the number of files written, which main later compares with the catalog's item count. A
// failed write ends the program, since a partial tree would make the figures meaningless.
int GenerateTree(const fs::path& root, int filesPerFolder) {
    using kivo::test::WriteBytes;
    int files = 0;
    for (int group = 0; group < kGroups; ++group) {
        for (int folder = 0; folder < kFoldersPerGroup; ++folder) {
            const fs::path dir =
                root / ("Artist " + std::to_string(group)) / ("Album " + std::to_string(folder));
            fs::create_directories(dir);
            for (int i = 0; i < filesPerFolder; ++i) {
                const std::string stem =
                    "Artist " + std::to_string(group) + " - Track " + std::to_string(i);
                bool ok = true;
                // Kinds rotate by index, so 100 files give 25 of each per folder. The index is
                // also in the stem, so no two files in a folder share a name.
                switch (i % 4) {
                    case 0:
                        ok = WriteBytes((dir / (stem + ".mp3")).string(),
                                        kivo::test::Mp3Bytes({"Track " + std::to_string(i),
                                                              "Artist " + std::to_string(group),
                                                              "Album " + std::to_string(folder)},
                                                             8));
                        break;
                    case 1:
                        ok = WriteBytes((dir / (stem + ".jpg")).string(),
                                        kivo::test::JpegBytes(640, 480, 2048));
                        break;
                    case 2:
                        ok = WriteBytes((dir / (stem + ".png")).string(),
                                        kivo::test::PngBytes(320, 200, 1024));
                        break;
                    default:
                        ok = WriteBytes((dir / (stem + ".txt")).string(), "liner notes\n");
                        break;
                }
                if (!ok) {
                    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
                    std::exit(1);
                }
                ++files;
            }
        }
    }
    return files;
}

// Sums the four classes, because the check in main expects one item for every generated file, the
// text files included.
int CountItems(kivo::catalog::CatalogStore& catalog) {
    const auto counts = catalog.CountItemsByClass();
    return counts.Audio + counts.Image + counts.Video + counts.Other;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number becomes 0, which creates the folders but no files in them.
    const int filesPerFolder = argc > 1 ? std::atoi(argv[1]) : 100;
    const kivo::test::TempDir scratch;
    const fs::path media = scratch.path() / "media";
    // The database sits beside the media folder, not inside it, so the walk doesn't meet the
    // catalog's own files.
    const fs::path database = scratch.path() / "db";
    fs::create_directories(database);
    kivo::test::CreateCatalog(database.string());

    const auto generateStart = Clock::now();
    const int files = GenerateTree(media, filesPerFolder);
    std::printf("generated %d files in %d folders in %.2f s\n", files, kGroups * kFoldersPerGroup,
                SecondsSince(generateStart));
    // Read after generating the tree, so this baseline already includes the memory that writing
    // the files took.
    const long rssBefore = PeakResidentKilobytes();

    kivo::catalog::CatalogStore catalog;
    if (!catalog.Open(database.string() + "/")) {
        std::fprintf(stderr, "cannot open the catalog copy\n");
        return 1;
    }
    kivo::library::LibraryState state;
    // The tree is brand new: no file is still being written.
    state.walk = kivo::library::WalkSettings{};
    state.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    kivo::library::RescanActions noTimer;
    // Sharing happens before the clock starts, so its cost stays out of the first pass.
    if (kivo::library::AddSharedFolder(state, &catalog, media.string(), noTimer) != 1) {
        std::fprintf(stderr, "cannot share %s\n", media.c_str());
        return 1;
    }

    const double cpuBefore = ProcessCpuSeconds();
    // Children's time is cumulative, so the pass's share is the difference between two readings.
    const double extractorCpuBefore = CpuSeconds(RUSAGE_CHILDREN);
    const auto firstStart = Clock::now();
    kivo::library::CheckSharedFolders(state, &catalog, false);
    const double first = SecondsSince(firstStart);
    const double firstCpu = ProcessCpuSeconds() - cpuBefore;
    // The pass has ended and reaped its extractors.
    const double extractorCpu = CpuSeconds(RUSAGE_CHILDREN) - extractorCpuBefore;
    const int ingested = CountItems(catalog);

    const auto secondStart = Clock::now();
    // The same state and catalog are used again; a fresh one would measure another first pass.
    kivo::library::CheckSharedFolders(state, &catalog, false);
    const double second = SecondsSince(secondStart);
    // Counting again shows whether the second pass added duplicates or dropped items.
    const int afterSecond = CountItems(catalog);
    const long rssPeak = PeakResidentKilobytes();
    catalog.Close();

    // For example, 20,000 items in 8 s is 2,500 files/s and meets the goal; anything slower than
    // 10 s misses it.
    const double rate = ingested / first;
    std::printf("first pass:  %d items in %.2f s = %.0f files/s (goal >= 2000) %s\n", ingested,
                first, rate, rate >= 2000 ? "OK" : "MISSED");
    std::printf("             %.2f s of processor time (all threads) on %u cores, load %s\n",
                firstCpu, std::thread::hardware_concurrency(), kivo::bench::LoadAverage().c_str());
    std::printf("             %.2f s in the metadata extractor processes, the largest %.1f MB\n",
                extractorCpu, ExtractorPeakKilobytes() / 1024.0);
    std::printf("second pass: %.3f s over the unchanged tree (goal < 1 s) %s\n", second,
                second < 1.0 ? "OK" : "MISSED");
    std::printf("peak resident memory: %.1f MB (before the passes %.1f MB; goal < 50 MB) %s\n",
                rssPeak / 1024.0, rssBefore / 1024.0, rssPeak < 50 * 1024 ? "OK" : "MISSED");
    // Only a wrong item count makes the exit status 1; a missed speed or memory goal is just
    // printed.
    if (ingested != files || afterSecond != files) {
        std::printf(
            "ERROR: expected %d items, found %d after the first and %d after the second pass\n",
            files, ingested, afterSecond);
        return 1;
    }
    return 0;
}
