// Speed of the content directory's side of a Browse over 20,000 audio rows.
// BM_BrowsePageOfAllAudio is the plain processing, which describes and
// serializes every row of a result, window or not; BM_WindowedPageOfAllAudio
// is the answer the server sends (counts in SQL, only the window fetched;
// goals: first page of 100 < 2 ms, page at 19,900 < 17 ms) and
// BM_WindowedMetadataOfOneItem one item (goal < 0.5 ms). Identifier parsing
// and serialization of one object are the per-object costs inside them.
// End-to-end figures over HTTP: browse_server_bench.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/support/browse_catalog.h"
#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/browse_result.h"
#include "server/contentdirectory/browse_window.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "tests/support/catalog_file.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo::contentdirectory;
using kivo::catalog::CatalogStore;

// The deep page below starts at 19,900 and takes 100 objects, so it ends exactly at this count. A
// change here needs a matching change of that starting index.
constexpr int kAudioRows = 20000;

// The file server's resources: one link per address.
class ItemLinks : public ResourceProducer {
  public:
    std::vector<ResourceDescription> MakeResources(
        const kivo::catalog::CatalogRow& row,
        std::span<const Ipv4Address> addresses) const override {
        // The link builder holds the row by reference, so it may be called only while this method
        // is still running.
        return MakeItemResources(row, addresses,
                                 [&](Ipv4Address address, std::string_view title,
                                     std::string_view creator, std::string_view extension) {
                                     // The low byte of the address becomes the last number of the
                                     // host, so 0x0100004D gives 77. Title and creator go into the
                                     // link as they stand, without escaping.
                                     return "http://10.77.0." + std::to_string(address & 0xFF) +
                                            ":50000/HttpItems_1/" + std::to_string(row.Key) + "/" +
                                            std::string(creator) + "%20-%20" + std::string(title) +
                                            "." + std::string(extension);
                                 });
    }
};

// A copy of the delivered catalog with kAudioRows audio rows in 20 folders,
// removed at exit.
class Library {
  public:
    Library() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be made at the root of
        // the file system.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-cd-bench-XXXXXX";
        // mkdtemp writes the final name over the six X's, which is why the pattern is a writable
        // string and is read again afterwards.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        kivo::test::CreateCatalog(dir_.string());
        if (!store.Open(dir_.string() + "/"))
            throw std::runtime_error("cannot open the catalog copy");
        // Filling needs the open store. It happens once here, so no benchmark loop pays for it.
        kivo::bench::FillBrowseCatalog(store, kAudioRows);
        producers.RegisterProducer(std::make_shared<ItemLinks>());
    }
    ~Library() {
        // The store is closed before its files are deleted. The error code overload keeps a failed
        // removal from throwing out of the destructor.
        store.Close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    CatalogStore store;
    ResourceProducerTable producers;

  private:
    fs::path dir_;
};

// The library is built by the first benchmark that asks for it and then shared, so the benchmarks
// read the same rows. Each one calls this before its timing loop, which keeps the building out of
// the figures.
Library& TheLibrary() {
    static Library library;
    return library;
}

void BM_BrowsePageOfAllAudio(benchmark::State& state) {
    Library& library = TheLibrary();
    const Ipv4Address addresses[] = {0x0100004D, 0x0200004D};
    uint32_t total = 0;
    for (auto _ : state) {
        // Preparing is inside the loop because it is part of what one Browse costs.
        PreparedBrowse prepared = PrepareBrowse(library.store, "6", BrowseKind::Children,
                                                ParseSortCriteria("+dc:title", ObjectRef{}));
        size_t bytes = 0;
        // The text is counted instead of kept, so the figure holds the work of describing and
        // serializing but not of collecting an answer.
        total = WriteResultObjects(prepared.Result, prepared.Request, BrowseKind::Children,
                                   ParseFilter("*"), 100, 20, library.producers, addresses,
                                   [&](std::string_view text) { bytes += text.size(); })
                    .TotalMatches;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["rows"] = total;
    // The rate is based on the whole result, not on the 20 objects asked for, since each pass goes
    // over all rows. With 20,000 rows, 50 passes in 2 s are shown as 500,000 rows/s.
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrowsePageOfAllAudio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The windowed answer the server sends (browse_window.h): container 6 from
// the given starting index, 100 objects; argument 0 is the first page.
void BM_WindowedPageOfAllAudio(benchmark::State& state) {
    Library& library = TheLibrary();
    // The cache is static because the library may call this function several times while it looks
    // for an iteration count. Both starting indexes share it too, so what is timed is mostly
    // answers with the count already kept.
    static BrowseCountCache cache;
    const Ipv4Address addresses[] = {0x0100004D, 0x0200004D};
    const ObjectRef request = *ParseObjectID("6");
    BrowseAnswerSink sink;
    size_t bytes = 0;
    sink.Begin = [] {};
    // The sum is read after the loop, which keeps the compiler from dropping the work on the text.
    sink.Object = [&](std::string_view text) { bytes += text.size(); };
    for (auto _ : state) {
        const BrowseOutcome outcome = WriteBrowseAnswer(
            library.store, cache, request, BrowseKind::Children, ParseSortCriteria("", request),
            ParseFilter("*"), static_cast<uint32_t>(state.range(0)), 100, library.producers,
            addresses, sink);
        benchmark::DoNotOptimize(outcome);
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_WindowedPageOfAllAudio)->Arg(0)->Arg(19900)->Unit(benchmark::kMillisecond);

// Times the same path as the page above, but for one object, so the window is given as 0 and 0.
void BM_WindowedMetadataOfOneItem(benchmark::State& state) {
    Library& library = TheLibrary();
    static BrowseCountCache cache;
    const Ipv4Address addresses[] = {0x0100004D, 0x0200004D};
    const ObjectRef request = *ParseObjectID("6/100");
    BrowseAnswerSink sink;
    sink.Begin = [] {};
    sink.Object = [](std::string_view text) { benchmark::DoNotOptimize(text); };
    for (auto _ : state) {
        const BrowseOutcome outcome =
            WriteBrowseAnswer(library.store, cache, request, BrowseKind::Metadata, 2,
                              ParseFilter("*"), 0, 0, library.producers, addresses, sink);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_WindowedMetadataOfOneItem)->Unit(benchmark::kMicrosecond);

// Measures the grouping of the rows into albums. No addresses are passed and the text is dropped,
// so no links are built for it; the counts are what is kept.
void BM_BrowseAlbumGroups(benchmark::State& state) {
    Library& library = TheLibrary();
    for (auto _ : state) {
        PreparedBrowse prepared = PrepareBrowse(library.store, "5", BrowseKind::Children, 2);
        const BrowseCounts counts = WriteResultObjects(
            prepared.Result, prepared.Request, BrowseKind::Children, ParseFilter("*"), 0, 0,
            library.producers, {}, [](std::string_view) {});
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_BrowseAlbumGroups)->Unit(benchmark::kMillisecond);

// The object is built once outside the loop, so neither the store nor the link building is in this
// figure.
void BM_SerializeAudioItem(benchmark::State& state) {
    ObjectDescription item;
    item.Id = "6/12345";
    item.ParentId = "6";
    // The ampersand makes the serializer meet a character that XML requires to be escaped.
    item.Title = "Some Title & More";
    item.Creator = "Some Artist";
    item.Album = "Some Album";
    item.Genre = "Rock";
    item.ClassCode = 0x02000001;
    ResourceDescription res;
    res.ProtocolInfo = "http-get:*:audio/mpeg:*";
    res.Link = "http://10.77.0.1:50000/HttpItems_1/12345/Some%20Artist%20-%20Some%20Title.mp3";
    res.Duration = 215;
    res.Bitrate = 320000;
    res.Size = 4801234;
    res.SampleFrequency = 44100;
    res.AudioChannels = 2;
    res.Protection = "";
    // Two equal resources stand for a server reachable at two addresses, as in the page
    // benchmarks.
    item.Resources = {res, res};
    const FilterMask mask = ParseFilter("*");
    for (auto _ : state) {
        SerializedObject out = SerializeObject(item, mask);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeAudioItem);

void BM_ParseObjectID(benchmark::State& state) {
    for (auto _ : state) {
        // One identifier has a quoted group name between container and row, the other is the plain
        // form, so both shapes are covered.
        auto a = ParseObjectID("7/\"Some Artist\"/12345");
        auto b = ParseObjectID("14/12345");
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    // Each pass parses two identifiers, so the items per second are identifiers, not passes.
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ParseObjectID);

}  // namespace

BENCHMARK_MAIN();
