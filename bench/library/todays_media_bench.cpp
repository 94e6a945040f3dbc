// Rescan benchmark over today's formats: a generated tree of 20,000 files in
// 200 folders, an eighth each of MP3, FLAC, M4A and Opus songs with tags, MP4
// and Matroska films, JPEG photos with an EXIF block and PNG pictures (real
// files, encoded once by ffmpeg and written under every name). Measures the
// first pass with every value read (and checks that each row holds its
// file's values), a second pass over the unchanged tree and the peak
// resident memory of the process that runs the passes; the one-time reading
// again of the same tree catalogued by the older readers (every row, in
// place) and the pass after it; then MiniDLNA's own
// first scan of the same tree (minidlnad -R), side by side.
//
// Starts ffmpeg and minidlnad: run it only inside a network namespace,
// `unshare -n sh -c 'ip link set lo up; build/bin/todays_media_bench'`. It
// refuses to start minidlnad where any other network interface is present.
//
// Usage: todays_media_bench [files-per-folder]   (default 100, 200 folders)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "server/catalog/catalog_store.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/library/rescan.h"
#include "tests/support/catalog_file.h"
#include "tests/support/exif_block.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;
constexpr int kFoldersPerGroup = 20;
constexpr const char* kTitle = "Bench Title";

struct Format {
    const char* extension;
    const char* ffmpegOutput;  // the template's options, "" for none
};

// Tone and picture from ffmpeg's own test sources, tagged.
constexpr std::array kFormats{
    Format{"mp3", "-map 0:a -c:a libmp3lame -b:a 128k"},
    Format{"flac", "-map 0:a -c:a flac"},
    Format{"m4a", "-map 0:a -c:a aac -b:a 96k"},
    Format{"opus", "-map 0:a -c:a libopus -b:a 64k"},
    Format{"mp4", "-map 1:v -map 0:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
    Format{"mkv", "-map 1:v -map 0:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
    Format{"jpg", "-map 2:v -frames:v 1"},
    Format{"png", "-map 2:v -frames:v 1"},
};

long PeakResidentKilobytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The one file of each format, made by ffmpeg (the JPEG then gets an EXIF
// block with the date taken and a turn).
std::map<std::string, std::string> MakeTemplates(const fs::path& dir) {
    std::string command =
        "cd '" + dir.string() +
        "' && ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file"
        " -f lavfi -i sine=frequency=440:duration=3:sample_rate=44100"
        " -f lavfi -i testsrc=s=320x240:d=3:r=25 -f lavfi -i testsrc=s=1024x768:d=1 ";
    const std::string tags = std::string(" -metadata 'title=") + kTitle +
                             "' -metadata artist=Bench -metadata album=Benchmarks "
                             "-metadata genre=Jazz -metadata track=4 -metadata date=2011 ";
    for (const Format& format : kFormats)
        command += std::string(format.ffmpegOutput) + tags + "template." + format.extension + " ";
    std::map<std::string, std::string> templates;
    if (!Run(command))
        return templates;
    for (const Format& format : kFormats)
        templates[format.extension] = ReadFile(dir / (std::string("template.") + format.extension));
    templates["jpg"] = kivo::test::WithExifSegment(
        templates["jpg"], kivo::test::MakeExifBlock("2015:08:09 10:11:12", 6));
    return templates;
}

int GenerateTree(const fs::path& root, int filesPerFolder,
                 const std::map<std::string, std::string>& templates) {
    int files = 0;
    for (int group = 0; group < kGroups; ++group) {
        for (int folder = 0; folder < kFoldersPerGroup; ++folder) {
            const fs::path dir =
                root / ("Artist " + std::to_string(group)) / ("Album " + std::to_string(folder));
            fs::create_directories(dir);
            for (int i = 0; i < filesPerFolder; ++i) {
                const Format& format = kFormats[static_cast<std::size_t>(i) % kFormats.size()];
                const fs::path path = dir / ("Artist " + std::to_string(group) + " - Track " +
                                             std::to_string(i) + "." + format.extension);
                std::ofstream(path, std::ios::binary) << templates.at(format.extension);
                ++files;
            }
        }
    }
    return files;
}

// Whether the row holds what its file says, by format.
bool Complete(const kivo::catalog::CatalogRow& row) {
    const auto line = kivo::catalog::ParseStoredMetadataLine(row.Deserialization);
    if (!line)
        return false;
    const std::string& ext = line->extension;
    if (ext == "mp3" || ext == "flac" || ext == "m4a" || ext == "opus")
        return row.Title == kTitle && row.Album == "Benchmarks" && line->duration == 3 &&
               line->track == 4 && line->samplefreq > 0;
    if (ext == "mp4" || ext == "mkv")
        return line->duration == 3 && line->width == 320 && line->height == 240 &&
               line->bitrate > 0 && line->audiochannels == 1;
    if (ext == "jpg")
        return line->width == 1024 && line->date == "2015-08-09T10:11:12" && line->orientation == 6;
    if (ext == "png")
        return line->width == 1024 && line->height == 768;
    return false;
}

// True when this process sees no network interface but loopback: minidlnad
// announces itself on every interface it finds.
bool InsideOwnNetworkNamespace() {
    std::ifstream devices("/proc/net/dev");
    std::string line;
    int lines = 0;
    while (std::getline(devices, line)) {
        if (++lines <= 2)
            continue;  // the two heading lines
        const std::string name = line.substr(0, line.find(':'));
        if (name.find_first_not_of(' ') == std::string::npos)
            continue;
        if (name.substr(name.find_first_not_of(' ')) != "lo")
            return false;
    }
    return lines > 0;
}

// MiniDLNA's first scan of the tree: seconds from its start until it says
// the scan finished, and its peak resident memory; -1 when it did not run.
struct PeerFigures {
    double seconds = -1;
    int files = 0;
    long peakKilobytes = -1;
};

PeerFigures MiniDlnaScan(const fs::path& media, const fs::path& dir) {
    PeerFigures figures;
    fs::create_directories(dir / "db");
    {
        std::ofstream conf(dir / "minidlna.conf");
        conf << "media_dir=" << media.string() << "\ndb_dir=" << (dir / "db").string()
             << "\nlog_dir=" << dir.string()
             << "\nport=8212\nnetwork_interface=lo\ninotify=no\nfriendly_name=peer\n";
    }
    int out[2];
    if (::pipe(out) != 0)
        return figures;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(out[0]);
        ::execlp("minidlnad", "minidlnad", "-R", "-d", "-f", (dir / "minidlna.conf").c_str(), "-P",
                 (dir / "minidlna.pid").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return figures;
    }
    // Its log, line by line, until the scan has finished (at most 10 min).
    std::string log;
    const auto deadline = start + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
        struct pollfd fd {
            out[0], POLLIN, 0
        };
        if (::poll(&fd, 1, 1000) <= 0)
            continue;
        char bytes[4096];
        const ssize_t length = ::read(out[0], bytes, sizeof bytes);
        if (length <= 0)
            break;
        log.append(bytes, static_cast<std::size_t>(length));
        const std::size_t at = log.find(" finished (");
        if (at != std::string::npos && log.find("files)!", at) != std::string::npos) {
            figures.seconds = SecondsSince(start);
            figures.files = std::atoi(log.c_str() + at + 11);
            break;
        }
    }
    // Its peak so far, read before it ends (the children's figure would be
    // ffmpeg's).
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            figures.peakKilobytes = std::atol(line.c_str() + 6);
    }
    ::kill(pid, SIGTERM);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return figures;
}

// Milliseconds from starting a metadata extractor until it is ready (its
// hello has arrived), the median of `rounds` starts.
double ExtractorStartMilliseconds(int rounds) {
    const std::string program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        int out[2];
        if (::pipe(out) != 0)
            return -1;
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            const int nothing = ::open("/dev/null", O_RDONLY);
            ::dup2(nothing, STDIN_FILENO);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char hello[8];
        const bool ready = pid > 0 && ::read(out[0], hello, sizeof hello) == sizeof hello;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::close(out[0]);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        if (!ready)
            return -1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The catalog as the server before this one left it (the TagLib readers:
// seventeen fields, no film values, no EXIF, no thumbnails, no trace of the
// list of rows to read again): every item row's line cut to its first
// seventeen fields. False when the file could not be changed.
bool MakeOlder(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        return false;
    std::vector<std::pair<int64_t, std::string>> lines;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT Key, Deserialization FROM MediaItems WHERE Class BETWEEN 4 AND 7;",
                       -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
        std::string line(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
        std::size_t end = std::string::npos;
        std::size_t from = 0;
        for (int field = 0; field < 17; ++field) {
            end = line.find('\n', from);
            if (end == std::string::npos)
                break;
            from = end + 1;
        }
        if (end != std::string::npos)
            line.resize(end + 1);
        lines.emplace_back(sqlite3_column_int64(select, 0), line);
    }
    sqlite3_finalize(select);
    bool ok =
        sqlite3_exec(db,
                     "BEGIN; DROP TRIGGER ReadAgainAfterInsert; DROP TRIGGER "
                     "ReadAgainAfterUpdate; DROP TABLE ReadAgain; DROP TABLE ReadersRevision;",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE MediaItems SET Deserialization = ? WHERE Key = ?;", -1, &update,
                       nullptr);
    for (const auto& [key, line] : lines) {
        sqlite3_bind_text(update, 1, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
        sqlite3_bind_int64(update, 2, key);
        ok = ok && sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Path and key of every item row.
std::map<std::string, int32_t> KeysByPath(kivo::catalog::CatalogStore& catalog) {
    std::map<std::string, int32_t> keys;
    if (auto rows = catalog.SelectAllItems(0, kivo::catalog::PlaylistFilter::Any)) {
        for (; !rows->AtEnd(); rows->MoveNext())
            keys[rows->Row().Path] = rows->Row().Key;
    }
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    const int filesPerFolder = argc > 1 ? std::atoi(argv[1]) : 100;
    if (!InsideOwnNetworkNamespace()) {
        std::fprintf(stderr,
                     "run me inside a network namespace of my own: unshare -n sh -c 'ip link set "
                     "lo up; %s'\n",
                     argv[0]);
        return 2;
    }
    const kivo::test::TempDir scratch;
    const fs::path media = scratch.path() / "media";
    const fs::path database = scratch.path() / "db";
    fs::create_directories(database);
    kivo::test::CreateCatalog(database.string());

    const auto templates = MakeTemplates(scratch.path());
    if (templates.size() != kFormats.size()) {
        std::fprintf(stderr, "ffmpeg could not make the templates\n");
        return 1;
    }
    const auto generateStart = Clock::now();
    const int files = GenerateTree(media, filesPerFolder, templates);
    std::printf(
        "generated %d files (MP3, FLAC, M4A, Opus, MP4, MKV, JPEG with EXIF, PNG) in %d "
        "folders in %.2f s\n",
        files, kGroups * kFoldersPerGroup, SecondsSince(generateStart));
    const long rssBefore = PeakResidentKilobytes();

    kivo::catalog::CatalogStore catalog;
    if (!catalog.Open(database.string() + "/")) {
        std::fprintf(stderr, "cannot open the catalog copy\n");
        return 1;
    }
    kivo::library::LibraryState state;
    state.walk = kivo::library::WalkSettings{};  // the tree is whole: nothing is being written
    state.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    kivo::library::RescanActions noTimer;
    if (kivo::library::AddSharedFolder(state, &catalog, media.string(), noTimer) != 1) {
        std::fprintf(stderr, "cannot share %s\n", media.c_str());
        return 1;
    }

    const auto firstStart = Clock::now();
    kivo::library::CheckSharedFolders(state, &catalog, false);
    const double first = SecondsSince(firstStart);

    int ingested = 0;
    int complete = 0;
    std::map<std::string, int> incomplete;
    if (auto rows = catalog.SelectAllItems(0, kivo::catalog::PlaylistFilter::Any)) {
        for (; !rows->AtEnd(); rows->MoveNext()) {
            ++ingested;
            if (Complete(rows->Row())) {
                ++complete;
            } else {
                const auto line =
                    kivo::catalog::ParseStoredMetadataLine(rows->Row().Deserialization);
                ++incomplete[line ? line->extension : "?"];
            }
        }
    }

    const auto secondStart = Clock::now();
    kivo::library::CheckSharedFolders(state, &catalog, false);
    const double second = SecondsSince(secondStart);
    const long rssPeak = PeakResidentKilobytes();

    // The same tree as an older server catalogued it: the first pass of
    // this one reads every row again, in place; the pass after it reads
    // nothing.
    const std::map<std::string, int32_t> keysBefore = KeysByPath(catalog);
    catalog.Close();
    if (!MakeOlder(database / kivo::catalog::CatalogStore::kFileName) ||
        !catalog.Open(database.string() + "/")) {
        std::fprintf(stderr, "cannot make the catalog an older one\n");
        return 1;
    }
    const auto againStart = Clock::now();
    kivo::library::CheckSharedFolders(state, &catalog, false);
    const double again = SecondsSince(againStart);
    const int64_t readAgain = state.passRecord.Last().filesReadAgain;
    int completeAgain = 0;
    if (auto rows = catalog.SelectAllItems(0, kivo::catalog::PlaylistFilter::Any)) {
        for (; !rows->AtEnd(); rows->MoveNext())
            completeAgain += Complete(rows->Row());
    }
    const bool keysKept = KeysByPath(catalog) == keysBefore;
    const auto afterStart = Clock::now();
    kivo::library::CheckSharedFolders(state, &catalog, false);
    const double after = SecondsSince(afterStart);
    const int64_t readAfter = state.passRecord.Last().filesReadAgain;
    const long rssUpgradePeak = PeakResidentKilobytes();
    catalog.Close();

    const double rate = ingested / first;
    std::printf("load %s on %u cores\n", kivo::bench::LoadAverage().c_str(),
                std::thread::hardware_concurrency());
    std::printf("ours first pass:  %d items in %.2f s = %.0f files/s (goal >= 3000) %s\n", ingested,
                first, rate, rate >= 3000 ? "OK" : "MISSED");
    std::printf("                  %d of them with every value of their file read\n", complete);
    for (const auto& [extension, count] : incomplete)
        std::printf("                  %d .%s rows lack a value\n", count, extension.c_str());
    std::printf("ours second pass: %.3f s over the unchanged tree (goal < 1 s) %s\n", second,
                second < 1.0 ? "OK" : "MISSED");
    std::printf("ours peak resident memory: %.1f MB (before the passes %.1f MB; goal < 60 MB) %s\n",
                rssPeak / 1024.0, rssBefore / 1024.0, rssPeak < 60 * 1024 ? "OK" : "MISSED");
    std::printf(
        "ours upgrade pass: %lld items of older readers read again in %.2f s = %.0f files/s; "
        "%d with every value read, keys %s\n",
        static_cast<long long>(readAgain), again, readAgain / again, completeAgain,
        keysKept ? "all kept" : "CHANGED");
    std::printf("ours peak resident memory after the upgrade pass: %.1f MB (goal < 60 MB) %s\n",
                rssUpgradePeak / 1024.0, rssUpgradePeak < 60 * 1024 ? "OK" : "MISSED");
    std::printf("ours pass after it: %.3f s, %lld read again (goal < 1 s, none) %s\n", after,
                static_cast<long long>(readAfter), after < 1.0 && readAfter == 0 ? "OK" : "MISSED");
    std::printf(
        "extractor start until ready: %.1f ms (median of 21 starts; FFmpeg and libheif "
        "are opened at the first file that needs them)\n",
        ExtractorStartMilliseconds(21));
    std::fflush(stdout);

    const PeerFigures peer = MiniDlnaScan(media, scratch.path() / "minidlna");
    if (peer.seconds > 0)
        std::printf(
            "MiniDLNA first scan: %d of the %d files in %.2f s = %.0f files/s, peak resident "
            "memory %.1f MB\n",
            peer.files, files, peer.seconds, peer.files / peer.seconds,
            peer.peakKilobytes / 1024.0);
    else
        std::printf("MiniDLNA first scan: minidlnad did not finish (is it installed?)\n");
    if (readAgain != files || completeAgain != files || !keysKept || readAfter != 0) {
        std::printf("ERROR: expected all %d items read again once, complete, with their keys\n",
                    files);
        return 1;
    }
    if (ingested != files || complete != files) {
        std::printf("ERROR: expected %d complete items, found %d items, %d complete\n", files,
                    ingested, complete);
        return 1;
    }
    return 0;
}
