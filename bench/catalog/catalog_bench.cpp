// Speed of the catalog on a catalog of 100,000 audio rows in 1,000 folders.
// Goals: InsertRow >= 20,000 rows/s; SelectByPath >= 100,000 look-ups/s;
// SelectChildren of a 1,000-child folder by title < 5 ms; SelectGroups over
// 100,000 audio rows < 100 ms; CountItemsByClass < 50 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "server/catalog/catalog_store.h"
#include "tests/support/catalog_file.h"

namespace {

namespace fs = std::filesystem;
using kivo::catalog::CatalogStore;
using kivo::catalog::GroupField;
using kivo::catalog::PlaylistFilter;

// Times inserts and queries of a CatalogStore with Google Benchmark and checks several results
// against known counts. The insert benchmark fills a CatalogCopy of its own, while the query
// benchmarks share one Library that TheLibrary builds on its first call. InsertItem derives the
// fields of a row from the item number, so the expected sizes of folders, groups and classes
// follow from kItems and the moduli used there. Row sets returned by queries are walked with
// AtEnd, Row and MoveNext, either in ReadAll or in place.
constexpr int kItems = 100000;
constexpr int kFolders = 1000;
// Folder 0 holds 1,000 items; the other 99,000 are spread over the other 999.
constexpr int kBigFolderItems = 1000;

// A copy of the delivered catalog in a directory of its own, removed at exit.
class CatalogCopy {
  public:
    CatalogCopy() {
        const char* base = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. The name must end in six X
        // characters, which mkdtemp overwrites in place, so it needs a writable string.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        // The catalog file has to exist before Open, which is given the directory with a trailing
        // slash.
        kivo::test::CreateCatalog(dir_.string());
        if (!store.Open(dir_.string() + "/")) {
            throw std::runtime_error("cannot open the catalog copy");
        }
    }
    ~CatalogCopy() {
        // Closed before the directory goes, so that the store no longer has its files open. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        store.Close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    CatalogStore store;

  private:
    fs::path dir_;
};

// Item 1500 gives "/srv/media/Folder 500/Track 1500.mp3". The item number makes each path
// distinct, and BM_SelectByPath rebuilds the same text to look a row up.
std::string ItemPath(int i) {
    return "/srv/media/Folder " + std::to_string(i % kFolders) + "/Track " + std::to_string(i) +
           ".mp3";
}

// The realistic item row of a scanned MP3 file.
int32_t InsertItem(CatalogStore& store, int32_t folderKey, int i) {
    // 7919 shares no factor with 100,000, so the titles are a permutation: all distinct, but not
    // inserted in sorted order (items 1, 2 and 13 get 7919, 15838 and 2947). The largest product,
    // 99,999 * 7919 = 791,892,081, still fits an int.
    std::string title = "Track " + std::to_string((i * 7919) % kItems);
    // Over 100,000 items this gives 2,000 artists of 50 tracks, 30 genres of 3,333 or 3,334 and
    // 10,000 albums of 10.
    std::string creator = "Artist " + std::to_string(i % 2000);
    std::string genre = "Genre " + std::to_string(i % 30);
    std::string album = "Album " + std::to_string(i % 10000);
    // The 5 is the class that the queries below ask for and that CountItemsByClass reports as
    // Audio; folder rows are inserted with 1 instead.
    return store.InsertRow(folderKey, title, creator, genre, album, 5, false,
                           "0\n4801234\nmp3\n-1\n-1\n215\n320\n-1\n-1\n44100\n2\n\n", ItemPath(i),
                           0, "2024-05-01 10:20:30");
}

struct Library {
    CatalogCopy copy;
    int32_t sharedFolder = 0;
    int32_t bigFolder = 0;
};

// Items 0 to 999 go to folder 0, item 1000 to folder 1, item 1998 to folder 999 and item 1999 to
// folder 1 again. Folders 1 to 99 thus end with 100 items and the others with 99.
int FolderOf(int i) {
    return i < kBigFolderItems ? 0 : 1 + (i - kBigFolderItems) % (kFolders - 1);
}

// Built once, outside every timing.
Library& TheLibrary() {
    // The initializer of a local static runs at the first call alone. Benchmarks call this before
    // their state loop, where the timing starts, so the building is not measured.
    static Library* library = [] {
        auto* lib = new Library;
        CatalogStore& store = lib->copy.store;
        lib->sharedFolder = store.InsertRow(13, std::string_view("media"), "", "", "", 1, false,
                                            "0", "/srv/media", 0, "01-01-1900");
        std::vector<int32_t> folders;
        for (int f = 0; f < kFolders; ++f) {
            std::string path = "/srv/media/Folder " + std::to_string(f);
            // The index in folders is the folder number that FolderOf returns. The string_view
            // points into a temporary that lives until the InsertRow call has ended.
            folders.push_back(store.InsertRow(lib->sharedFolder,
                                              std::string_view("Folder " + std::to_string(f)), "",
                                              "", "", 1, false, "0", path, 0, "2024-05-01"));
        }
        lib->bigFolder = folders[0];
        for (int i = 0; i < kItems; ++i) {
            InsertItem(store, folders[FolderOf(i)], i);
        }
        return lib;
    }();
    return *library;
}

// Works on a fresh copy because rows added to the shared library would break the counts checked by
// other benchmarks. The parent keys run from 100 to 1099 without folder rows being inserted for
// them first.
void BM_InsertRow(benchmark::State& state) {
    CatalogCopy copy;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(InsertItem(copy.store, 100 + i % kFolders, i));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
// The fixed count keeps i below kItems, so titles stay distinct and every run fills the catalog to
// the same size.
BENCHMARK(BM_InsertRow)->Iterations(kItems)->Unit(benchmark::kMillisecond);

void BM_SelectByPath(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    // The fixed seed makes runs look up the same sequence of paths. Picking the number and
    // building the path are part of the measured time.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(0, kItems - 1);
    for (auto _ : state) {
        auto set = store.SelectByPath(ItemPath(pick(random)));
        // SkipWithError only marks the run as failed; the break is needed to leave the loop.
        if (set == nullptr) {
            state.SkipWithError("path not found");
            break;
        }
        benchmark::DoNotOptimize(set->Row().Key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectByPath);

// Reads every row of a set, as a Browse of the whole container does.
int ReadAll(std::unique_ptr<kivo::catalog::CatalogRowSet> set) {
    int rows = 0;
    // A null set counts as 0 rows, which the callers' comparisons then report as an error. The set
    // is owned here, so its release falls within the measured time too.
    while (set != nullptr && !set->AtEnd()) {
        set->Normalize();
        benchmark::DoNotOptimize(set->Row().Title.size());
        ++rows;
        set->MoveNext();
    }
    return rows;
}

void BM_SelectChildren_1000Items_ByTitle(benchmark::State& state) {
    Library& library = TheLibrary();
    for (auto _ : state) {
        if (ReadAll(library.copy.store.SelectChildren(library.bigFolder, 2)) != kBigFolderItems) {
            state.SkipWithError("wrong child count");
            break;
        }
    }
}
BENCHMARK(BM_SelectChildren_1000Items_ByTitle)->Unit(benchmark::kMillisecond);

void BM_SelectChildren_1000Folders_ByTitle(benchmark::State& state) {
    Library& library = TheLibrary();
    for (auto _ : state) {
        // The expected children are the 1,000 folder rows; the items hang one level lower, under
        // those folders.
        if (ReadAll(library.copy.store.SelectChildren(library.sharedFolder, 2)) != kFolders) {
            state.SkipWithError("wrong child count");
            break;
        }
    }
}
BENCHMARK(BM_SelectChildren_1000Folders_ByTitle)->Unit(benchmark::kMillisecond);

void BM_SelectGroups(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    // Benchmark arguments are integers, so the field is cast to int at registration and back here.
    auto field = static_cast<GroupField>(state.range(0));
    for (auto _ : state) {
        auto set = store.SelectGroups(field, 5);
        int groups = 0;
        while (set != nullptr && !set->AtEnd()) {
            benchmark::DoNotOptimize(set->Row().Count);
            ++groups;
            set->MoveNext();
        }
        // Assigned, not added up, so the report shows the groups of one query: 2,000 creators, 30
        // genres or 10,000 albums.
        state.counters["groups"] = groups;
    }
}
BENCHMARK(BM_SelectGroups)
    ->ArgName("field")
    ->Arg(static_cast<int>(GroupField::Creator))
    ->Arg(static_cast<int>(GroupField::Genre))
    ->Arg(static_cast<int>(GroupField::Album))
    ->Unit(benchmark::kMillisecond);

void BM_CountItemsByClass(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    for (auto _ : state) {
        auto counts = store.CountItemsByClass();
        // Must match exactly: the shared library holds kItems rows of class 5, and its folder rows
        // are of another class.
        if (counts.Audio != kItems) {
            state.SkipWithError("wrong audio count");
            break;
        }
    }
}
BENCHMARK(BM_CountItemsByClass)->Unit(benchmark::kMillisecond);

void BM_CountDistinctAlbums(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.CountDistinctAlbums(5));
    }
}
BENCHMARK(BM_CountDistinctAlbums)->Unit(benchmark::kMillisecond);

// Time to the first 20 rows of "all audio" by title, as a paged Browse asks.
void BM_SelectItemsOfClass_ByTitle_First20(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    for (auto _ : state) {
        auto set = store.SelectItemsOfClass(5, 2, PlaylistFilter::ExcludePlaylists);
        // Steps over at most 20 rows without reading them, so the time is that of the query plus
        // reaching those rows.
        for (int i = 0; i < 20 && set != nullptr && !set->AtEnd(); ++i) {
            set->MoveNext();
        }
    }
}
BENCHMARK(BM_SelectItemsOfClass_ByTitle_First20)->Unit(benchmark::kMillisecond);

// One album group of "albums", all its rows by title.
void BM_SelectByField_AlbumByTitle(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    for (auto _ : state) {
        // Items 1234, 11234 and so on up to 91234 carry this album, which makes 10 rows. The
        // divisor 10000 must stay equal to the album modulus in InsertItem.
        if (ReadAll(store.SelectByField(GroupField::Album, "Album 1234", 5, 2,
                                        PlaylistFilter::ExcludePlaylists)) != kItems / 10000) {
            state.SkipWithError("wrong group size");
            break;
        }
    }
}
BENCHMARK(BM_SelectByField_AlbumByTitle)->Unit(benchmark::kMillisecond);

// "All media" by title: every item row sorted.
void BM_SelectAllItems_ByTitle_First20(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    for (auto _ : state) {
        auto set = store.SelectAllItems(2, PlaylistFilter::ExcludePlaylists);
        for (int i = 0; i < 20 && set != nullptr && !set->AtEnd(); ++i) {
            set->MoveNext();
        }
    }
}
BENCHMARK(BM_SelectAllItems_ByTitle_First20)->Unit(benchmark::kMillisecond);

void BM_SelectByKey(benchmark::State& state) {
    CatalogStore& store = TheLibrary().copy.store;
    std::mt19937 random(7);
    // Covers kItems keys, 1015 to 101014. These are the item rows if the shared folder gets key 14
    // and the 1,000 folders 15 to 1014, so rows added before the items in TheLibrary would shift
    // the range.
    std::uniform_int_distribution<int> pick(1015, 1014 + kItems);
    for (auto _ : state) {
        auto set = store.SelectByKey(pick(random));
        benchmark::DoNotOptimize(set.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectByKey);

}  // namespace

BENCHMARK_MAIN();
