// Browse answers of the running content directory, end to end: a generated
// catalog of 20,000 audio items, the network side brought up as the server
// does, and keep-alive HTTP clients on the loopback interface.
//
// Opens sockets: run it inside a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; ./browse_server_bench'
//
// Prints the median and 90th percentile of single answers (first page and a
// deep page of container 6, metadata of one item, containers listed with the
// counts of their own children: the categories, the folders, the albums and
// one album's metadata), the answers per second of
// four keep-alive clients asking for the first page, and the resident memory
// of the process while idle (after the catalog is opened and the network side
// is up, and again after the load).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/browse_catalog.h"
#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/container_tree.h"
#include "server/library/network_side.h"
#include "server/upnp/device_stack.h"
#include "tests/net/net_test_util.h"
#include "tests/support/catalog_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::catalog::CatalogStore;

constexpr int kAudioRows = 20000;

// Filled in a child process, so that the memory the filling takes is not
// counted as the server's.
void MakeCatalog(const fs::path& dir) {
    kivo::test::CreateCatalog(dir.string());
    const pid_t child = fork();
    if (child == 0) {
        CatalogStore store;
        if (!store.Open(dir.string() + "/"))
            _exit(1);
        kivo::bench::FillBrowseCatalog(store, kAudioRows);
        kivo::contentdirectory::RefreshContainerCounts(store);
        store.Close();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cannot build the catalog\n");
        std::exit(1);
    }
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::string BrowseRequest(const std::string& id, const char* flag, uint32_t start, uint32_t count) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
        id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>*</Filter><StartingIndex>" +
        std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
        "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return "POST /MediaServer_ContentDirectory/control HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
           "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One answer on a kept-alive connection: its end is the closing chunk after
// the envelope.
bool Exchange(kivo::net::test::TcpClient& client, const std::string& request) {
    client.Received().clear();
    if (!client.Send(request))
        return false;
    const std::string& got = client.ReadUntil([](const std::string& r) {
        const size_t end = r.find("</s:Envelope>");
        return end != std::string::npos && r.find("0\r\n\r\n", end) != std::string::npos;
    });
    return got.find("</s:Envelope>") != std::string::npos;
}

void Latency(uint16_t port, const char* name, const std::string& request, int rounds) {
    kivo::net::test::TcpClient client(port);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto begin = Clock::now();
        if (!Exchange(client, request)) {
            std::printf("%-40s failed\n", name);
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s median %7.3f ms   p90 %7.3f ms   (%d answers, %zu bytes)\n", name,
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], rounds, client.Received().size());
}

void Throughput(uint16_t port, const std::string& request, int clients,
                std::chrono::milliseconds duration) {
    std::atomic<long> answers{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            kivo::net::test::TcpClient client(port);
            while (Clock::now() < end) {
                if (!Exchange(client, request)) {
                    failed = true;
                    return;
                }
                ++answers;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(duration).count();
    std::printf("%d keep-alive clients, first page of 6:   %8.0f answers/s%s\n", clients,
                static_cast<double>(answers.load()) / seconds, failed ? "  (a client failed)" : "");
}

}  // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-browse-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    const fs::path dir = pattern;
    setenv("KIVO_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    MakeCatalog(dir);

    long idleBefore = 0, idleAfter = 0;
    {
        CatalogStore store;
        if (!store.Open(dir.string() + "/"))
            return 1;
        kivo::platform::Semaphore queryWorkerDone(0, 64);
        kivo::library::NetworkSide::Options options;
        options.iconFolder = dir.string() + "/";
        kivo::library::NetworkSide side(options);
        side.NetworkSideUp(store, queryWorkerDone);
        if (side.Server() == nullptr || side.Server()->Device() == nullptr)
            return 1;
        const uint16_t port = kivo::upnp::GetWebServerPort(*side.Server()->Device());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        idleBefore = ResidentKiB();

        auto item = store.SelectChildren(14, 2);
        const std::string itemId = std::to_string(item ? item->Row().Key : 15);
        item.reset();

        const std::string firstPage = BrowseRequest("6", "BrowseDirectChildren", 0, 100);
        Latency(port, "BrowseDirectChildren 6, 0+100", firstPage, 300);
        Latency(port, "BrowseDirectChildren 6, 19900+100",
                BrowseRequest("6", "BrowseDirectChildren", 19900, 100), 100);
        Latency(port, "BrowseMetadata of one item", BrowseRequest(itemId, "BrowseMetadata", 0, 0),
                500);
        // Containers are written with the count of what their own children
        // Browse lists: the categories under 2 count their groups and rows,
        // the folders under 13 their rows, each album its tracks.
        Latency(port, "BrowseDirectChildren 2 (categories)",
                BrowseRequest("2", "BrowseDirectChildren", 0, 0), 300);
        Latency(port, "BrowseDirectChildren 13 (20 folders)",
                BrowseRequest("13", "BrowseDirectChildren", 0, 0), 300);
        Latency(port, "BrowseDirectChildren 5 (2000 albums), 0+100",
                BrowseRequest("5", "BrowseDirectChildren", 0, 100), 100);
        Latency(port, "BrowseMetadata of one album",
                BrowseRequest("5/&quot;Album 7&quot;", "BrowseMetadata", 0, 0), 300);
        Throughput(port, firstPage, 4, std::chrono::milliseconds(2000));
        // The web server closes idle connections after 3 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        idleAfter = ResidentKiB();
        side.NetworkSideDown();
    }
    std::printf("resident memory while idle: %.1f MB after start, %.1f MB after the load\n",
                static_cast<double>(idleBefore) / 1024.0, static_cast<double>(idleAfter) / 1024.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
