/*
 * Writes a repeatable tree of small tagged MP3 files, part by part, and skips the parts an earlier
 * run finished. EnsureLibrary walks the parts, GeneratePart clears and rebuilds one that has no
 * marker, and WriteAlbums does the writing. Order matters: adding an entry renews a folder's date,
 * so a folder is dated back after its last entry.
 */
#include "bench/support/generated_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/media_files.h"

namespace kivo::bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompleteMarker = ".complete";

// A library already on disk: files and folders written a moment ago would
// wait for a later pass until they have settled.
constexpr std::chrono::seconds kAge{60};

bool WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure too.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Access and modification time, set after the write because writing renews the latter.
    const struct timespec past[2] = {{now.tv_sec - kAge.count(), 0},
                                     {now.tv_sec - kAge.count(), 0}};
    const bool dated = ::futimens(fd, past) == 0;
    // Closing comes first in the chain so that the descriptor is released even when the write
    // failed.
    return ::close(fd) == 0 && ok && dated;
}

// Dates the folder back once its entries are written.
bool DateBack(const std::string& folder) {
    std::error_code ec;
    fs::last_write_time(folder, fs::file_time_type::clock::now() - kAge, ec);
    return !ec;
}

// Pads with zeros to at least width digits: 7 in width 3 gives 007, while 1234 stays 1234.
std::string Number(int value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

bool GeneratePart(const std::string& folder, int part) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Part 2 starts at album 2000, so album numbers never repeat across parts. The marker follows
    // the albums, so an interrupted run leaves none; writing it renews the folder's date, hence
    // the second DateBack.
    return WriteAlbums(folder, part * kFoldersPerPart, kFoldersPerPart) &&
           WriteFile(folder + "/" + kCompleteMarker, "") && DateBack(folder);
}

}  // namespace

std::string DefaultCacheFolder() {
    if (const char* set = std::getenv("KIVO_BENCH_CACHE"); set && *set)
        return set;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::string(xdg) + "/kivo-bench";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.cache/kivo-bench";
}

std::string PartFolder(const std::string& cache, int part) {
    return cache + "/part-" + Number(part, 2);
}

bool WriteAlbums(const std::string& folder, int firstAlbum, int albums) {
    std::error_code ec;
    for (int album = firstAlbum; album < firstAlbum + albums; ++album) {
        const int artist = album / kAlbumsPerArtist;
        const std::string dir =
            folder + "/Artist " + Number(artist, 4) + "/Album " + Number(album, 5);
        fs::create_directories(dir, ec);
        if (ec)
            return false;
        for (int track = 0; track < kFilesPerFolder; ++track) {
            const int index = album * kFilesPerFolder + track;
            // The product needs 64 bits: index 999,999 gives about 7.9 billion. Index 100 gives
            // 791,900, which wraps to Song 291891.
            const kivo::test::Id3Texts tag{
                "Song " + Number(static_cast<int>((int64_t{index} * 7919) % 500009), 6),
                "Artist " + Number(artist, 4), "Album " + Number(album, 5)};
            if (!WriteFile(dir + "/Track " + Number(track, 3) + ".mp3",
                           kivo::test::Mp3Bytes(tag, 3)))
                return false;
        }
        if (!DateBack(dir))
            return false;
        // Later albums would renew the artist folder's date, so it waits for the artist's last
        // one. The second test covers a range ending mid-artist: albums 0 to 14 date artist 0
        // after album 9 and artist 1 after album 14.
        const bool lastOfArtist =
            (album + 1) % kAlbumsPerArtist == 0 || album + 1 == firstAlbum + albums;
        if (lastOfArtist && !DateBack(folder + "/Artist " + Number(artist, 4)))
            return false;
    }
    return DateBack(folder);
}

bool EnsureLibrary(const std::string& cache, int parts) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    for (int part = 0; part < parts; ++part) {
        const std::string folder = PartFolder(cache, part);
        if (fs::exists(folder + "/" + kCompleteMarker))
            continue;
        const auto start = std::chrono::steady_clock::now();
        if (!GeneratePart(folder, part)) {
            std::fprintf(stderr, "cannot write the generated library into %s\n", folder.c_str());
            return false;
        }
        std::printf(
            "generated %s (%d files) in %.1f s\n", folder.c_str(), kFilesPerPart,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::fflush(stdout);
        // Creating the part folder renewed the cache folder's own date.
        if (!DateBack(cache))
            return false;
    }
    return true;
}

}  // namespace kivo::bench
