// Album art benchmark: a tree of 20,000 files in 200 folders of today's
// formats with their art (MP3 with an APIC cover, FLAC with a picture block,
// M4A with a covr atom, Opus and a cover.jpg in each folder, JPEG photos and
// PNG pictures, made by ffmpeg and shared as links to a few templates), and
// the same tree without any art. Prints the first pass's rate over each, side
// by side (what noting the art costs the pass), and how many thumbnails are
// made per second: in one thread from pictures in memory, and through the
// server's thumbnail cache (extractor processes reading the files, as a
// player's first look at a folder makes them); and from a phone's photo of
// 12 megapixels as JPEG, WebP, HEIC and AVIF side by side.
//
// Usage: album_art_bench [files-per-folder]   (default 100, 200 folders)

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/library/rescan.h"
#include "server/library/thumbnail_cache.h"
#include "server/metadata/thumbnail.h"
#include "tests/support/catalog_file.h"
#include "tests/support/picture_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;
constexpr int kFoldersPerGroup = 20;
// The pass goal of the whole library, and what the same machine's MiniDLNA
// was measured at for MP3 and JPEG files only.
constexpr double kPassGoal = 3000;
constexpr double kMiniDlnaRate = 1250;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The templates, made by one ffmpeg run: a 500 by 500 cover, a 1024 by 768
// photo, a PNG, and one second of audio with and without the cover.
bool MakeTemplates(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string cover =
        " -map 1:a -map 0:v -frames:v 1 -c:v mjpeg -disposition:v attached_pic";
    const std::string tags = " -metadata title=Song -metadata artist=Band -metadata album=Record";
    const std::string command =
        "cd '" + dir.string() +
        "' && ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file,pipe "
        "-f lavfi -i testsrc=size=500x500:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
        "-f lavfi -i testsrc2=size=1024x768:duration=1 "
        "-map 0:v -frames:v 1 -q:v 4 cover.jpg "
        "-map 2:v -frames:v 1 -q:v 4 photo.jpg "
        "-map 0:v -frames:v 1 -s 400x300 picture.png" +
        cover + " -c:a libmp3lame -b:a 64k -id3v2_version 3" + tags + " art.mp3" + cover +
        " -c:a flac" + tags + " art.flac" + cover + " -c:a aac -b:a 48k" + tags + " art.m4a" +
        " -map 1:a -c:a libmp3lame -b:a 64k -id3v2_version 3" + tags + " plain.mp3" +
        " -map 1:a -c:a flac" + tags + " plain.flac" + " -map 1:a -c:a aac -b:a 48k" + tags +
        " plain.m4a" + " -map 1:a -c:a libopus -b:a 24k" + tags + " plain.opus";
    return std::system(command.c_str()) == 0;
}

// 100 files a folder: 30 MP3, 15 FLAC, 10 M4A, 10 Opus, 25 JPEG, 9 PNG and
// the folder's cover.jpg (a notes.txt in the tree without art), as links.
int GenerateTree(const fs::path& root, const fs::path& templates, int filesPerFolder, bool art) {
    int files = 0;
    for (int group = 0; group < kGroups; ++group) {
        for (int folder = 0; folder < kFoldersPerGroup; ++folder) {
            const fs::path dir =
                root / ("Artist " + std::to_string(group)) / ("Album " + std::to_string(folder));
            fs::create_directories(dir);
            for (int i = 0; i < filesPerFolder; ++i) {
                const int slot = i % 100;
                std::string from;
                std::string name = "Track " + std::to_string(i);
                if (slot == 99) {
                    from = art ? "cover.jpg" : "plain.opus";
                    name = art ? "cover" : name;
                } else if (slot < 30) {
                    from = art ? "art.mp3" : "plain.mp3";
                } else if (slot < 45) {
                    from = art ? "art.flac" : "plain.flac";
                } else if (slot < 55) {
                    from = art ? "art.m4a" : "plain.m4a";
                } else if (slot < 65) {
                    from = "plain.opus";
                } else if (slot < 90) {
                    from = "photo.jpg";
                } else {
                    from = "picture.png";
                }
                const std::string extension = fs::path(from).extension().string();
                std::error_code error;
                fs::create_hard_link(templates / from, dir / (name + extension), error);
                if (error) {
                    std::fprintf(stderr, "cannot link into %s: %s\n", dir.c_str(),
                                 error.message().c_str());
                    std::exit(1);
                }
                ++files;
            }
        }
    }
    return files;
}

struct PassFigures {
    int items = 0;
    double seconds = 0;
};

PassFigures FirstPass(const fs::path& scratch, const std::string& name, const fs::path& media,
                      kivo::catalog::CatalogStore& catalog) {
    const fs::path database = scratch / (name + "-db");
    fs::create_directories(database);
    kivo::test::CreateCatalog(database.string());
    if (!catalog.Open(database.string() + "/")) {
        std::fprintf(stderr, "cannot open the catalog\n");
        std::exit(1);
    }
    kivo::library::LibraryState state;
    state.walk = kivo::library::WalkSettings{};
    state.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    kivo::library::RescanActions noTimer;
    kivo::library::AddSharedFolder(state, &catalog, media.string(), noTimer);
    const auto start = Clock::now();
    kivo::library::CheckSharedFolders(state, &catalog, false);
    PassFigures figures;
    figures.seconds = SecondsSince(start);
    const auto counts = catalog.CountItemsByClass();
    figures.items = counts.Audio + counts.Image + counts.Video + counts.Other;
    return figures;
}

// Thumbnails made in this thread from a picture in memory, per second.
double InMemoryRate(const std::string& picture) {
    int made = 0;
    const auto start = Clock::now();
    while (SecondsSince(start) < 1.5) {
        if (!kivo::metadata::MakeThumbnail(picture))
            return 0;
        ++made;
    }
    return made / SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int filesPerFolder = argc > 1 ? std::atoi(argv[1]) : 100;
    const kivo::test::TempDir scratch;
    const fs::path templates = scratch.path() / "templates";
    if (!MakeTemplates(templates)) {
        std::fprintf(stderr, "ffmpeg could not make the templates\n");
        return 1;
    }
    const fs::path withArt = scratch.path() / "with-art";
    const fs::path withoutArt = scratch.path() / "without-art";
    const int files = GenerateTree(withArt, templates, filesPerFolder, true);
    GenerateTree(withoutArt, templates, filesPerFolder, false);
    std::printf("generated %d files in %d folders, with art and without (load %s)\n", files,
                kGroups * kFoldersPerGroup, [] {
                    double load[1] = {0};
                    static char text[32];
                    std::snprintf(text, sizeof text, "%.1f",
                                  ::getloadavg(load, 1) == 1 ? load[0] : -1.0);
                    return text;
                }());

    kivo::catalog::CatalogStore artCatalog;
    kivo::catalog::CatalogStore plainCatalog;
    const PassFigures plain = FirstPass(scratch.path(), "plain", withoutArt, plainCatalog);
    const PassFigures art = FirstPass(scratch.path(), "art", withArt, artCatalog);
    const double artRate = art.items / art.seconds;
    const double plainRate = plain.items / plain.seconds;
    std::printf("first pass with art:    %d items in %.2f s = %6.0f files/s (goal >= %.0f) %s\n",
                art.items, art.seconds, artRate, kPassGoal, artRate >= kPassGoal ? "OK" : "MISSED");
    std::printf(
        "first pass without art: %d items in %.2f s = %6.0f files/s (MiniDLNA, MP3 and "
        "JPEG only: about %.0f)\n",
        plain.items, plain.seconds, plainRate, kMiniDlnaRate);
    std::printf("the art costs the pass %.1f %% of its rate\n", 100.0 * (1 - artRate / plainRate));

    for (const char* name : {"cover.jpg", "photo.jpg", "picture.png"}) {
        const double rate = InMemoryRate(ReadFile(templates / name));
        std::printf("thumbnails in one thread from %-12s %7.0f per second\n", name, rate);
    }
    // A phone's photo (12 megapixels, 4032 by 3024) in each of today's
    // formats, the same picture each time; HEIC as phones write it (with a
    // thumbnail of its own) and without one.
    const kivo::test::Pixels phone = kivo::test::Speckled(4032, 3024, 0x1F);
    const std::pair<const char*, std::string> photos[] = {
        {"JPEG", kivo::test::EncodeJpeg(phone)},
        {"WebP", kivo::test::EncodeWebp(phone)},
        {"HEIC as phones write it", kivo::test::EncodeHeif(phone, {.thumbnail = phone})},
        {"HEIC without a thumbnail", kivo::test::EncodeHeif(phone)},
        {"AVIF", kivo::test::EncodeHeif(phone, {.av1 = true})},
    };
    for (const auto& [name, bytes] : photos) {
        const double rate = bytes.empty() ? 0 : InMemoryRate(bytes);
        std::printf("thumbnails in one thread from a 12 MP %-25s %7.1f per second (%.1f MB)\n",
                    name, rate, bytes.size() / 1e6);
    }

    // Through the cache: the first look at the songs and photos of 20 folders.
    const fs::path cacheFolder = scratch.path() / "thumbnails";
    std::vector<int32_t> keys;
    auto rows = artCatalog.RunRowQuery(
        "SELECT * FROM MediaItems WHERE Key > 13 AND Class IN (4, 5) ORDER BY Key;");
    for (; rows && !rows->AtEnd() && keys.size() < 2000; rows->MoveNext())
        keys.push_back(rows->Row().Key);
    if (rows)
        rows->Close();
    kivo::library::ThumbnailCache cache(artCatalog, cacheFolder.string() + "/");
    std::mutex mutex;
    std::condition_variable doneSignal;
    std::size_t done = 0;
    const auto start = Clock::now();
    std::size_t asked = 0;
    for (const int32_t key : keys) {
        // As a player would: a page of links at a time.
        {
            std::unique_lock lock(mutex);
            doneSignal.wait(lock, [&] { return asked - done < 100; });
        }
        ++asked;
        cache.Make(key, [&] {
            std::lock_guard lock(mutex);
            ++done;
            doneSignal.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        doneSignal.wait_for(lock, std::chrono::minutes(5), [&] { return done == keys.size(); });
    }
    const double seconds = SecondsSince(start);
    std::size_t made = 0;
    for (const int32_t key : keys) {
        std::string path;
        made += cache.Find(key, path) == kivo::http::ThumbnailSource::State::kReady;
    }
    cache.Stop();
    std::printf(
        "thumbnails through the cache (extractors, %u of them): %zu of %zu in %.2f s = %.0f "
        "per second\n",
        kivo::library::ThumbnailCache::kWorkers, made, keys.size(), seconds, made / seconds);
    artCatalog.Close();
    plainCatalog.Close();
    if (art.items != files || plain.items != files || made != keys.size()) {
        std::printf("ERROR: expected %d items in each pass and every thumbnail made\n", files);
        return 1;
    }
    return 0;
}
