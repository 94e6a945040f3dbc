// Search over a catalog of 100,000 items (60% audio, 25% images, 15% video in
// 1,000 folders, 100 artists): the answers a Search sends (counted in SQL,
// only the window fetched and described), with the goals
//   dc:title contains "x"                                   first page of 100 < 5 ms
//   upnp:class derivedfrom "object.item.audioItem" and
//   dc:creator = "Artist 07"                                first page of 100 < 5 ms
// Prints the median and 90th percentile of single answers: "cold" with the
// count cache emptied before each answer (a new search), "warm" with it kept
// (the next page of the same search); deep pages; the cost of TotalMatches
// alone as the answer gets it, beside the same count with the full-text
// index alone (one- and two-character texts compared row by row) and with no
// index; and what each index costs the rows' insertion and the file.
//
// Run: ./search_bench [rows]   (default 100000)

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/search_answer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "tests/support/catalog_file.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo::contentdirectory;
using kivo::catalog::CatalogStore;
using Clock = std::chrono::steady_clock;

// With 25 runs the median is the 13th smallest time and the 90th percentile the 23rd (25 * 9 / 10
// = 22, counted from 0).
constexpr int kRuns = 25;

// The choice of words decides how much the title queries find. Only Remix and Phoenix contain an
// "x", 2 of 54 words, so with one to four words about 9 in 100 titles match; "love" is in one word
// and matches about half as many.
const char* const kWords[] = {
    "Love",   "Night",  "Day",     "Heart",  "Dream",  "Fire",   "Rain",    "Light",  "Time",
    "World",  "Moon",   "Blue",    "Song",   "Dance",  "Summer", "Road",    "Home",   "River",
    "Star",   "Away",   "Girl",    "Boy",    "Sky",    "City",   "Gold",    "Silver", "Morning",
    "Winter", "Angel",  "Shadow",  "Ocean",  "Wind",   "Stone",  "Garden",  "Window", "Train",
    "Paper",  "Mirror", "Thunder", "Velvet", "Echo",   "Island", "Desert",  "Forest", "Candle",
    "Letter", "Storm",  "Valley",  "Remix",  "Bridge", "Sunset", "Phoenix", "Memory", "Horizon"};

class ItemLinks : public ResourceProducer {
  public:
    std::vector<ResourceDescription> MakeResources(
        const kivo::catalog::CatalogRow& row,
        std::span<const Ipv4Address> addresses) const override {
        // The key alone makes the link distinct, so address and creator are left out of it.
        return MakeItemResources(
            row, addresses,
            [&](Ipv4Address, std::string_view title, std::string_view, std::string_view extension) {
                return "http://10.77.0.1:50000/HttpItems_1/" + std::to_string(row.Key) + "/" +
                       std::string(title) + "." + std::string(extension);
            });
    }
};

fs::path MakeDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like a missing one.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-search-bench-XXXXXX";
    // The name is completed in place, so the pattern holds the real directory when it is returned.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Adds up the processor time of all threads. Insertion needs this clock, since the store's commits
// run on another thread that a per-thread clock would miss.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Fills the store; returns the seconds the item inserts took.
double Fill(CatalogStore& store, int rows) {
    // The fixed seed gives the same titles each time. The three insertion runs and the catalog
    // searched later therefore hold equal rows, and their figures can be compared.
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> length(1, 4);
    int32_t folder = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i) {
        // Starts a folder at rows 0, 100, 200 and so on, so the folder's key is known before its
        // first item is inserted. These inserts fall into the measured time too, 1,000 of them for
        // 100,000 items.
        if (i % 100 == 0)
            folder =
                store.InsertRow(13, "Folder " + std::to_string(i / 100), "", "", "", 1, false,
                                "100", "/srv/" + std::to_string(i / 100), 0, "2024-05-01 10:20:30");
        std::string title;
        for (int n = length(random); n > 0; --n)
            title += std::string(title.empty() ? "" : " ") + kWords[word(random)];
        // Of each 20 rows, 0 to 11 become class 5 (audio, 60%), 12 to 16 class 4 (images, 25%) and
        // 17 to 19 class 6 (video, 15%).
        const int kind = i % 20;
        const int32_t cls = kind < 12 ? 5 : kind < 17 ? 4 : 6;
        char creator[32];
        // Seven neighbouring rows share an artist: rows 49 to 55 give 49 / 7 = 7, "Artist 07", and
        // it returns 700 rows later. Three rows of each such run are audio, which makes 429 audio
        // items in 100,000 rows, enough for a full first page.
        std::snprintf(creator, sizeof creator, "Artist %02d", (i / 7) % 100);
        // The fields are told apart by their line breaks, so an empty one still needs its own. The
        // values depend on the row number alone and are the same in each filling.
        const std::string line = "0\n" + std::to_string(1000000 + i * 37) + "\nmp3\n-1\n-1\n" +
                                 std::to_string(120 + i % 300) +
                                 "\n320000\n-1\n-1\n44100\n2\n\n\n" + std::to_string(i % 12 + 1) +
                                 "\n" + std::to_string(1960 + i % 60) + "\n\n\n-1\n0\n";
        // Images get neither creator nor genre, and only audio gets an album, so the field queries
        // also meet rows with empty texts.
        store.InsertRow(folder, title, cls == 4 ? "" : creator,
                        cls == 4 ? "" : "Genre " + std::to_string(i % 30),
                        cls == 5 ? "Album " + std::to_string(i % 5000) : "", cls, false, line,
                        "/srv/media/" + std::to_string(i), 0, "2024-05-01 10:20:30");
    }
    // Flushing belongs to the measured time. Rows still waiting for the commit thread would
    // otherwise make the insertion look faster than it is.
    store.Flush();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time, and the CPU time of this thread (the machine may be shared:
// the CPU time is what the answer itself cost).
struct Figures {
    double median = 0, p90 = 0, cpu = 0;
};

// Counts the calling thread alone, in milliseconds, so work of other threads or processes does not
// enter the figure.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Calls the function kRuns times and reduces the times to three figures. Whatever must be fresh
// for each answer, such as an empty cache, has to be made inside the function passed in.
Figures Measure(const std::function<void()>& run) {
    std::vector<double> ms;
    std::vector<double> cpu;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        // The CPU clock is read inside the wall clock's interval, so its own small cost goes to
        // the wall time.
        const double cpuStart = ThreadCpuMs();
        run();
        cpu.push_back(ThreadCpuMs() - cpuStart);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // Both lists are sorted separately, so the median CPU time need not come from the run with the
    // median wall time.
    std::sort(cpu.begin(), cpu.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], cpu[cpu.size() / 2]};
}

struct Library {
    // Initialized before the constructor's body runs, which already needs the directory.
    fs::path dir = MakeDirectory();
    CatalogStore store;
    ResourceProducerTable producers;

    explicit Library(int rows) {
        kivo::test::CreateCatalog(dir.string());
        if (!store.Open(dir.string() + "/"))
            throw std::runtime_error("cannot open the catalog copy");
        // Needs the open store, and comes before the first search is run on it.
        DefineSearchFunctions(store);
        producers.RegisterProducer(std::make_shared<ItemLinks>());
        Fill(store, rows);
    }
    ~Library() {
        // Closed first, so that the files are no longer in use when the directory is deleted.
        store.Close();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Which search indexes a catalog keeps while rows are inserted. The last value is what opening the
// store sets up; the other two are reached by dropping parts of it.
enum class Indexes { kNone, kText, kTextAndPieces };

// The bytes of the catalog file once its log is written back into it.
uintmax_t CatalogBytes(const fs::path& dir) {
    sqlite3* db = nullptr;
    sqlite3_open((dir / CatalogStore::kFileName).c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    // TRUNCATE copies the write-ahead log into the catalog file and empties the log. Without it,
    // pages still in the log would be missing from the size.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return fs::file_size(dir / CatalogStore::kFileName);
}

struct Insertion {
    double seconds = 0;
    double cpuSeconds = 0;  // of every thread: the store commits on a thread of its own
    uintmax_t bytes = 0;
    double openSeconds = 0;  // the full-text index alone: opening it again makes the pieces
};

// Rows inserted into a catalog whose index triggers (of the pieces, or of
// both indexes) were dropped first: the cost of the catalog without them.
Insertion InsertWith(int rows, Indexes indexes) {
    // Each call works in a directory of its own and removes it, so no run starts with the rows or
    // the file size of another.
    const fs::path dir = MakeDirectory();
    kivo::test::CreateCatalog(dir.string());
    Insertion result;
    {
        CatalogStore store;
        if (!store.Open(dir.string() + "/"))
            throw std::runtime_error("cannot open the catalog copy");
        // Pending writes are finished before a second connection changes the schema, since SQLite
        // lets one connection write at a time.
        store.Flush();
        sqlite3* db = nullptr;
        sqlite3_open((dir / CatalogStore::kFileName).c_str(), &db);
        // Waits up to 5 s for a lock the store may hold, instead of giving up at once.
        sqlite3_busy_timeout(db, 5000);
        // The triggers go together with their table. One left behind would still try to write to
        // it at the next insert.
        if (indexes != Indexes::kTextAndPieces)
            sqlite3_exec(db,
                         "DROP TRIGGER SearchPiecesAfterInsert; DROP TRIGGER "
                         "SearchPiecesAfterDelete; DROP TRIGGER SearchPiecesAfterUpdate; DROP "
                         "TABLE SearchPieces;",
                         nullptr, nullptr, nullptr);
        // With kNone the condition above holds as well, so the pieces are already gone here and
        // both indexes end up dropped.
        if (indexes == Indexes::kNone)
            sqlite3_exec(db,
                         "DROP TRIGGER SearchTextAfterInsert; DROP TRIGGER SearchTextAfterDelete; "
                         "DROP TRIGGER SearchTextAfterUpdate; DROP TABLE SearchText;",
                         nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // Read after the opening and dropping, so these are not charged to the rows.
        const double cpu = ProcessCpuSeconds();
        result.seconds = Fill(store, rows);
        result.cpuSeconds = ProcessCpuSeconds() - cpu;
    }
    // Measured before the catalog is opened again below, because that opening makes the pieces and
    // so changes the file.
    result.bytes = CatalogBytes(dir);
    // Applies to the full-text index alone; the other cases keep openSeconds at 0.
    if (indexes == Indexes::kText) {
        CatalogStore store;
        const auto start = Clock::now();
        if (!store.Open(dir.string() + "/"))
            throw std::runtime_error("cannot open the catalog copy");
        result.openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

void Row(const char* what, const Figures& f, const std::string& extra = "") {
    std::printf("  %-56s median %7.2f ms  p90 %7.2f ms  cpu %7.2f ms  %s\n", what, f.median, f.p90,
                f.cpu, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::printf("Search over %d items (%d runs each)\n", rows, kRuns);
    const Insertion none = InsertWith(rows, Indexes::kNone);
    const Insertion text = InsertWith(rows, Indexes::kText);
    const Insertion both = InsertWith(rows, Indexes::kTextAndPieces);
    std::printf("  inserting the items, and the catalog file they make:\n");
    const auto print = [&](const char* what, const Insertion& insertion) {
        // The rates count items, not folders: 100,000 items in 4 s are 25,000 rows/s. Megabytes
        // are millions of bytes here.
        std::printf("    %-46s %6.2f s %7.0f rows/s  cpu %6.2f s %7.0f rows/s  %6.1f MB\n", what,
                    insertion.seconds, rows / insertion.seconds, insertion.cpuSeconds,
                    rows / insertion.cpuSeconds, static_cast<double>(insertion.bytes) / 1e6);
    };
    print("no search index", none);
    print("full-text index alone", text);
    print("full-text index and short pieces (this build)", both);
    std::printf("  a catalog with the full-text index alone opened: %.2f s (the pieces made)\n",
                text.openSeconds);
    // A fourth filling, for the searches, made the normal way with both indexes kept.
    Library library(rows);

    const Ipv4Address addresses[] = {0x0100004D};
    size_t bytes = 0;
    BrowseAnswerSink sink;
    sink.Begin = [] {};
    // Adds up the text of all answers. The sum is printed at the end, so the written text is
    // really used.
    sink.Object = [&](std::string_view text) { bytes += text.size(); };

    struct Query {
        const char* name;
        const char* container;
        const char* criteria;
        // The wanted start of the deep page; it is lowered when a query finds too few items.
        uint32_t deep;
    };
    const Query queries[] = {
        {"dc:title contains \"x\"", "0", R"(dc:title contains "x")", 10000},
        {"class derivedfrom audioItem and dc:creator = \"Artist 07\"", "0",
         R"(upnp:class derivedfrom "object.item.audioItem" and dc:creator = "Artist 07")", 500},
        {"dc:title contains \"love\"", "0", R"(dc:title contains "love")", 10000},
        {"dc:title contains \"x\" and upnp:genre contains \"29\" (few)", "0",
         R"(dc:title contains "x" and upnp:genre contains "29")", 100},
        {"upnp:artist contains \"ist 0\" in all music (6)", "6", R"(upnp:artist contains "ist 0")",
         5000},
        {"@refID exists false and class derivedfrom audioItem", "0",
         R"(upnp:class derivedfrom "object.item.audioItem" and @refID exists false)", 50000},
        {"res@duration >= \"0:05:00\" (read from the stored line)", "0",
         R"(res@duration >= "0:05:00")", 10000},
    };
    for (const Query& q : queries) {
        std::printf("%s\n", q.name);
        BrowseOutcome outcome;
        // The cache passed in makes an answer cold or warm, while all else stays equal. The
        // outcome is kept outside, so TotalMatches can be read after the timing.
        const auto answer = [&](BrowseCountCache& cache, uint32_t start) {
            outcome =
                WriteSearchAnswer(library.store, cache, q.container, q.criteria, "",
                                  ParseFilter("*"), start, 100, library.producers, addresses, sink);
            // A failed search would return early and look fast, so it ends the run.
            if (outcome.ErrorCode != 0)
                throw std::runtime_error("search failed");
        };
        // The cache is created within each run, so no count survives from one run to the next.
        const Figures cold = Measure([&] {
            BrowseCountCache cache;
            answer(cache, 0);
        });
        Row("first page of 100, cold", cold,
            "TotalMatches " + std::to_string(outcome.Counts.TotalMatches));
        BrowseCountCache warm;
        // Fills the cache outside the measurement, so the first warm run does not have to count.
        answer(warm, 0);
        Row("first page of 100, warm (count kept)", Measure([&] { answer(warm, 0); }));
        // The start is limited so that the page stays full: 429 matches turn a wanted 500 into
        // 329. The numbers are unsigned, so with 100 matches or fewer the subtraction is avoided
        // and the page starts at 0.
        const uint32_t deep = std::min<uint32_t>(
            q.deep, outcome.Counts.TotalMatches > 100 ? outcome.Counts.TotalMatches - 100 : 0);
        const std::string at = "from " + std::to_string(deep);
        const Figures deepCold = Measure([&] {
            BrowseCountCache cache;
            answer(cache, deep);
        });
        Row("deep page of 100, cold (keys listed first)", deepCold, at);
        Row("deep page of 100, warm (key list kept)", Measure([&] { answer(warm, deep); }), at);

        // TotalMatches alone, as the answer gets it and without the indexes.
        const ObjectRef ref = *ParseObjectID(q.container);
        // The optionals can be read without a test, as the same container and criteria have just
        // been answered without an error.
        const SearchScope scope = *ScopeOfContainer(library.store, ref);
        const SearchCriteria criteria = *ParseSearchCriteria(q.criteria).Criteria;
        SearchOptions withIndex;
        withIndex.TextIndex = true;
        SearchOptions withBoth = withIndex;
        // Lets the composing ask the store for the keys whose field contains a short text. The
        // number of matches may then be known before a statement is run.
        withBoth.ShortTexts = [&](kivo::catalog::GroupField field, std::string_view text) {
            return library.store.KeysContaining(field, text);
        };
        const SearchStatements indexed =
            ComposeSearch(criteria, scope, ParseSortCriteria("", ref), withIndex);
        const SearchStatements plain =
            ComposeSearch(criteria, scope, ParseSortCriteria("", ref), SearchOptions{});
        // Times the count statement alone; its text was composed beforehand. A missing row means
        // that the query failed, which must not pass as a quick result.
        const auto count = [&](const SearchStatements& statements) {
            return Measure([&] {
                auto row = library.store.RunRowQuery(statements.Count, statements.Parameters);
                if (!row)
                    throw std::runtime_error("count failed");
            });
        };
        // Composing is timed here, unlike in the helper above, because this is where the key sets
        // are read and the count may already be found.
        const Figures answered = Measure([&] {
            const SearchStatements statements =
                ComposeSearch(criteria, scope, ParseSortCriteria("", ref), withBoth);
            // With a known count no statement is run, as in a real answer.
            if (statements.KnownCount)
                return;
            auto row = library.store.RunRowQuery(statements.Count, statements.Parameters);
            if (!row)
                throw std::runtime_error("count failed");
        });
        // Composed once more outside the timing, just to learn which of the two ways was taken and
        // label the row accordingly.
        const bool fromSets = ComposeSearch(criteria, scope, ParseSortCriteria("", ref), withBoth)
                                  .KnownCount.has_value();
        Row(fromSets ? "TotalMatches alone (from the key sets)"
                     : "TotalMatches alone (the count statement)",
            answered);
        if (fromSets)
            Row("TotalMatches alone, full-text index alone (before)", count(indexed));
        // If both count statements are equal, the index plays no part and a second timing would
        // repeat the first. When the key sets gave the count, neither statement has been timed as
        // the answer, so the comparison is still shown.
        if (plain.Count != indexed.Count || fromSets) {
            Row("TotalMatches alone, comparing every text (no index)", count(plain));
            // The window statement takes the count's parameters followed by two more: 100 rows,
            // starting at 0. They are added to a copy, as the count goes on using the original
            // list.
            std::vector<kivo::catalog::QueryValue> values = plain.Parameters;
            values.emplace_back(int64_t{100});
            values.emplace_back(int64_t{0});
            Row("first 100 rows, comparing every text (no index)", Measure([&] {
                    auto page = library.store.RunRowQuery(plain.Window, values);
                    // SQLite finds rows as they are stepped through. Without walking to the end,
                    // the time would cover little more than the first row.
                    for (; page && !page->AtEnd(); page->MoveNext()) {
                    }
                }));
        }
    }
    std::printf("(%zu bytes of DIDL-Lite written)\n", bytes);
    return 0;
}
