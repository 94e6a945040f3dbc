// BrowseMetadata answers per second over kept-alive connections, side by side
// with MiniDLNA (Debian's minidlna) on the same generated files in the same
// run: wrk with 2 threads and 4 connections, in alternating rounds, medians
// printed with the load average. Also the single-client answer time of both
// and their resident memory after the load.
//
// Opens sockets and starts minidlnad: run it only inside a network namespace
// of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; ./peer_rate_bench [files] [rounds] [seconds]'
// (defaults: 2,000 files, 5 rounds of 5 s each).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "bench/support/browse_client.h"
#include "bench/support/generated_library.h"
#include "server/catalog/catalog_store.h"
#include "server/library/network_side.h"
#include "server/library/rescan.h"
#include "server/upnp/device_stack.h"
#include "tests/support/catalog_file.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kivo::bench;

constexpr const char* kOurControl = "/MediaServer_ContentDirectory/control";
constexpr const char* kPeerControl = "/ctl/ContentDir";
// Written into the configuration of minidlnad and used by the clients and by wrk, so that they
// cannot disagree.
constexpr uint16_t kPeerPort = 8200;

// Runs a program and returns its standard output (standard error goes to
// `errorLog`, or is kept when empty); the child's pid through `started` when
// `wait` is false.
std::string Run(const std::vector<std::string>& argv, const std::string& errorLog, bool wait,
                pid_t* started = nullptr) {
    // Without waiting there is no output to return: both streams go to the log file and the result
    // is an empty string. The caller then has to stop and reap the child.
    if (!wait) {
        kivo::test::SpawnOptions options;
        options.outFile = errorLog;
        options.errFile = errorLog;
        const pid_t pid = kivo::test::SpawnProcess(argv, options);
        // A failed start is stored as 0. A negative number must not reach kill(), which would take
        // it for a group of processes.
        if (started)
            *started = pid > 0 ? pid : 0;
        return {};
    }
    const kivo::test::ProcessResult result = kivo::test::RunProcess(argv, std::chrono::hours(1));
    // The log is opened for appending, so several runs can share one file.
    if (errorLog.empty())
        std::fputs(result.err.c_str(), stderr);
    else
        std::ofstream(errorLog, std::ios::app) << result.err;
    return result.out;
}

struct WrkFigures {
    double answersPerSecond = 0;
    long failures = 0;  // non-2xx answers and socket errors
};

// Takes the figures out of the text report that wrk prints. A label that is absent leaves its
// figure at 0, which is right for the failure lines, as wrk prints those only when something
// failed.
WrkFigures RunWrk(const fs::path& script, uint16_t port, const char* path, int seconds) {
    // Two threads share four connections. The script supplies method, headers and body, as wrk
    // would send a plain GET without it.
    const std::string out =
        Run({"wrk", "-t2", "-c4", "-d" + std::to_string(seconds) + "s", "-s", script.string(),
             "http://127.0.0.1:" + std::to_string(port) + path},
            "", true);
    WrkFigures figures;
    // 13 is the length of the label. atof skips the blanks after it, so "Requests/sec:   8123.45"
    // gives 8123.45.
    if (const size_t at = out.find("Requests/sec:"); at != std::string::npos)
        figures.answersPerSecond = std::atof(out.c_str() + at + 13);
    // 25 is the length of this label; the count follows it on the same line.
    if (const size_t at = out.find("Non-2xx or 3xx responses:"); at != std::string::npos)
        figures.failures += std::atol(out.c_str() + at + 25);
    if (const size_t at = out.find("Socket errors:"); at != std::string::npos) {
        // "Socket errors: connect 0, read 0, write 0, timeout 0"
        long a = 0, b = 0, c = 0, d = 0;
        // The four counts are added only when all of them were read. "connect 0, read 3, write 0,
        // timeout 2" adds 5 failures.
        if (std::sscanf(out.c_str() + at,
                        "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c,
                        &d) == 4)
            figures.failures += a + b + c + d;
    }
    // What failed is worth seeing, not only how often.
    if (figures.failures > 0) {
        for (const char* what : {"Socket errors:", "Non-2xx or 3xx responses:"}) {
            // Prints from the label to the end of its line. If the report ends without a line
            // break, substr stops at the end of the text.
            if (const size_t at = out.find(what); at != std::string::npos)
                std::printf("  wrk on port %u: %s\n", port,
                            out.substr(at, out.find('\n', at) - at).c_str());
        }
    }
    return figures;
}

// Makes the Lua script that turns wrk's requests into Browse calls. It is finished when this
// function returns, because the stream closes there, so wrk can be started right after.
void WriteWrkScript(const fs::path& script, const std::string& objectId) {
    std::string body = BrowseBody(objectId, "BrowseMetadata", 0, 0, "");
    std::ofstream out(script);
    // The body stands in a Lua long bracket, [==[ to ]==], so the quotes in the XML need no
    // escaping. The SOAPACTION value carries its own double quotes, as SOAP expects, inside Lua's
    // single ones.
    out << "wrk.method = \"POST\"\n"
           "wrk.headers[\"Content-Type\"] = 'text/xml; charset=\"utf-8\"'\n"
           "wrk.headers[\"SOAPACTION\"] = "
           "'\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"'\n"
           "wrk.body = [==["
        << body << "]==]\n";
}

// Median time of single answers on one kept-alive connection, in ms.
double AnswerTime(uint16_t port, const std::string& request, int rounds) {
    BrowseClient client(port);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto begin = Clock::now();
        // One failed answer ends the measurement with -1, a value that no real time can have.
        if (!client.Ask(request).ok)
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    return Median(ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    // The number of files is rounded down to full folders, with at least one. If a folder held 10
    // files, a wish for 2,005 would give 200 folders. Everything after this compares with the
    // rounded total, not with the argument.
    const int albums = std::max(1, files / kFilesPerFolder);

    std::string pattern = "/tmp/kivo-peer-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    const fs::path dir = pattern;
    const fs::path media = dir / "media";
    const fs::path peerDir = dir / "minidlna";
    fs::create_directories(dir / "db");
    fs::create_directories(peerDir);
    // Set before the server's code runs, so that its registry lies in the temporary directory and
    // goes away with it.
    setenv("KIVO_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    // The files must be complete before minidlnad starts: inotify is switched off in its
    // configuration, so it would not notice later ones.
    if (!WriteAlbums(media.string(), 0, albums))
        return 1;
    const int total = albums * kFilesPerFolder;
    std::printf("library: %d tagged MPEG files in %d folders (%s)\n", total, albums, media.c_str());

    // MiniDLNA scans on its own while ours does.
    {
        // The inner block closes the stream, so the whole configuration is on disk before
        // minidlnad reads it. The A before the folder limits the scan to audio.
        std::ofstream conf(peerDir / "minidlna.conf");
        conf << "media_dir=A," << media.string() << "\ndb_dir=" << (peerDir / "db").string()
             << "\nlog_dir=" << peerDir.string() << "\nport=" << kPeerPort
             << "\nnetwork_interface=lo\ninotify=no\nfriendly_name=peer\n"
                "log_level=general,artwork,database,inotify,scanner,metadata,http,ssdp,tivo=warn\n";
    }
    pid_t peer = 0;
    // -S keeps minidlnad in the foreground. The pid returned is then the server itself, which is
    // what the memory figure and the final kill need.
    Run({"minidlnad", "-S", "-f", (peerDir / "minidlna.conf").string(), "-P",
         (peerDir / "minidlna.pid").string()},
        (peerDir / "output.log").string(), false, &peer);
    if (peer <= 0) {
        std::fprintf(stderr, "cannot start minidlnad\n");
        return 1;
    }

    // Failures found inside the block below are kept here instead of returned, so that the run
    // still reaches the stopping of minidlnad and the removal of the directory.
    int status = 0;
    {
        // The block ends the clients, the network side and the store before the directory under
        // them is deleted.
        kivo::test::CreateCatalog((dir / "db").string());
        kivo::catalog::CatalogStore store;
        if (!store.Open((dir / "db").string() + "/"))
            return 1;
        kivo::library::LibraryState state;
        // The passes read metadata with the extractor of this build.
        state.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
        kivo::library::RescanActions noTimer;
        // The folder counts as added only when the answer is 1.
        if (kivo::library::AddSharedFolder(state, &store, media.string(), noTimer) != 1)
            return 1;
        kivo::library::CheckSharedFolders(state, &store, false);

        kivo::platform::Semaphore queryWorkerDone(0, 64);
        kivo::library::NetworkSide::Options options;
        options.iconFolder = (dir / "db").string() + "/";
        kivo::library::NetworkSide side(options);
        side.NetworkSideUp(store, queryWorkerDone);
        // Without a device there is no port to ask. The port is read from the running server, not
        // fixed as it is for minidlnad.
        if (side.Server() == nullptr || side.Server()->Device() == nullptr)
            return 1;
        const uint16_t port = kivo::upnp::GetWebServerPort(*side.Server()->Device());

        // Both list every track under All Music once their scans are done.
        BrowseClient ours(port), theirs(kPeerPort);
        // Declared outside the loop because the last answers are used after it, for the
        // identifiers and for the error message.
        BrowseAnswer ourList, peerList;
        // One second for each 100 files, but at least 60: 2,000 files wait up to 60 s, 20,000
        // files up to 200 s.
        const auto waitEnd = Clock::now() + std::chrono::seconds(std::max(60, total / 100));
        while (Clock::now() < waitEnd) {
            // One object is enough: totalMatches tells how far the scan is, and the object itself
            // supplies the identifier for the metadata requests.
            ourList = ours.Ask(BrowseRequest(kOurControl, "6", "BrowseDirectChildren", 0, 1, ""));
            // "1$4" is MiniDLNA's identifier for All Music, as "6" is ours.
            peerList =
                theirs.Ask(BrowseRequest(kPeerControl, "1$4", "BrowseDirectChildren", 0, 1, ""));
            if (ourList.totalMatches == total && peerList.totalMatches == total)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const std::string ourId = FirstObjectId(ourList.body);
        const std::string peerId = FirstObjectId(peerList.body);
        // The loop also ends when the time is up, so completeness is checked again. Rates measured
        // over libraries of different size, or while a scan still runs, could not be compared.
        if (ourList.totalMatches != total || peerList.totalMatches != total || ourId.empty() ||
            peerId.empty()) {
            std::fprintf(stderr, "the libraries are not complete: ours %ld, MiniDLNA %ld of %d\n",
                         ourList.totalMatches, peerList.totalMatches, total);
            status = 1;
        } else {
            const std::string ourRequest =
                BrowseRequest(kOurControl, ourId, "BrowseMetadata", 0, 0, "");
            const std::string peerRequest =
                BrowseRequest(kPeerControl, peerId, "BrowseMetadata", 0, 0, "");
            // One answer of each is taken before the load. The sizes show how much text each
            // server writes per answer, which matters when the rates are compared.
            const BrowseAnswer ourItem = ours.Ask(ourRequest), peerItem = theirs.Ask(peerRequest);
            std::printf(
                "BrowseMetadata of one track: ours %s (%zu bytes), MiniDLNA %s (%zu bytes)\n",
                ourItem.ok ? "answers" : "FAILS", ourItem.text.size(),
                peerItem.ok ? "answers" : "FAILS", peerItem.text.size());
            const fs::path ourScript = dir / "ours.lua", peerScript = dir / "peer.lua";
            // The scripts contain the object identifiers, so they can be written only after both
            // lists have answered.
            WriteWrkScript(ourScript, ourId);
            WriteWrkScript(peerScript, peerId);

            std::vector<double> ourTimes, peerTimes, ourRates, peerRates;
            long ourFailures = 0, peerFailures = 0;
            std::printf("load average at the start: %s\n", LoadAverage().c_str());
            for (int round = 0; round < rounds; ++round) {
                // Alternate who goes first, so that a change in the machine's
                // load falls on both alike.
                for (int turn = 0; turn < 2; ++turn) {
                    // In round 1 as printed, ours runs in turn 0 and MiniDLNA in turn 1; in round
                    // 2 it is the other way round. Each server still gets exactly one turn per
                    // round.
                    if ((turn == 0) == (round % 2 == 0)) {
                        // Single answers are timed before wrk starts, so they are not taken under
                        // its load.
                        ourTimes.push_back(AnswerTime(port, ourRequest, 300));
                        const WrkFigures f = RunWrk(ourScript, port, kOurControl, seconds);
                        ourRates.push_back(f.answersPerSecond);
                        ourFailures += f.failures;
                    } else {
                        peerTimes.push_back(AnswerTime(kPeerPort, peerRequest, 300));
                        const WrkFigures f = RunWrk(peerScript, kPeerPort, kPeerControl, seconds);
                        peerRates.push_back(f.answersPerSecond);
                        peerFailures += f.failures;
                    }
                }
                std::printf(
                    "round %d: ours %8.0f answers/s (%.3f ms single)   MiniDLNA %8.0f "
                    "answers/s (%.3f ms single)   load %s\n",
                    round + 1, ourRates.back(), ourTimes.back(), peerRates.back(), peerTimes.back(),
                    LoadAverage().c_str());
                // A round lasts many seconds. Flushing shows its line at once even when the output
                // goes to a pipe or a file.
                std::fflush(stdout);
            }
            // The median keeps one round disturbed by other work on the machine from deciding the
            // result.
            const double ourRate = Median(ourRates), peerRate = Median(peerRates);
            // The ratio is guarded against a peer rate of 0, while the verdict compares the two
            // rates directly. With 9,000 against 7,500 answers/s it prints 1.20 and OK.
            std::printf(
                "BrowseMetadata, wrk 2 threads x 4 kept-alive connections, median of %d rounds "
                "of %d s:\n  ours     %8.0f answers/s, single answer %.3f ms, %ld failed\n"
                "  MiniDLNA %8.0f answers/s, single answer %.3f ms, %ld failed\n"
                "  ours / MiniDLNA = %.2f (goal >= 1.00) %s\n",
                rounds, seconds, ourRate, Median(ourTimes), ourFailures, peerRate,
                Median(peerTimes), peerFailures, peerRate > 0 ? ourRate / peerRate : 0,
                ourRate >= peerRate ? "OK" : "MISSED");
            // Connections left idle are closed by both within seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            std::printf(
                "resident memory after the load: ours %.1f MB (this process, with the "
                "benchmark), MiniDLNA %.1f MB\n",
                ResidentKiB() / 1024.0, ResidentKiB(peer) / 1024.0);
            std::printf("load average at the end: %s\n", LoadAverage().c_str());
        }
        // The network side is taken down while the store it was given is still alive.
        side.NetworkSideDown();
    }
    ::kill(peer, SIGTERM);
    ::waitpid(peer, nullptr, 0);
    // minidlnad has been waited for by now, so nothing of it still writes into the directory. A
    // failed removal does not change the exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
