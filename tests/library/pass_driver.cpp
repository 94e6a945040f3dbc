// library_pass_driver: one rescan pass in a process of its own, for the tests
// that kill a pass at random moments or run it out of disk space.
//
// Usage: library_pass_driver <catalog folder> <shared folder> <extractor>
//
// Opens the catalog in the folder, shares the folder unless the catalog has
// it already, runs one pass as the server runs them (extractor processes,
// folder times written after their rows) and prints one line:
//   result=<completed|interrupted|failed> added=<n> unread=<n> error=<text>
// Exit status: 0 completed, 1 failed, 2 anything else.

#include <cstdio>
#include <string>

#include "server/catalog/catalog_store.h"
#include "server/library/ingest.h"
#include "server/library/rescan.h"

int main(int argc, char** argv) {
    using namespace kivo;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <catalog folder> <shared folder> <extractor>\n", argv[0]);
        return 2;
    }
    const std::string share = argv[2];
    catalog::CatalogStore catalog;
    if (!catalog.Open(std::string(argv[1]) + "/")) {
        std::printf("result=unopened added=0 unread=0 error=cannot open the catalog\n");
        return 2;
    }
    library::LibraryState state;
    // The generated files are complete when the pass starts.
    state.walk = library::WalkSettings{};
    state.extraction.program = argv[3];
    if (!library::FindRowByExactPath(catalog, share)) {
        library::RescanActions none;
        if (library::AddSharedFolder(state, &catalog, share, none) != 1) {
            std::printf("result=unshared added=0 unread=0 error=%s\n",
                        catalog.LastWriteError().c_str());
            return 2;
        }
    }
    library::CheckSharedFolders(state, &catalog, false);
    catalog.Close();

    const library::PassOutcome outcome = state.passRecord.Last();
    std::printf("result=%s added=%lld unread=%lld error=%s\n",
                library::PassResultName(outcome.result), static_cast<long long>(outcome.filesAdded),
                static_cast<long long>(outcome.filesUnread), outcome.error.c_str());
    std::fflush(stdout);
    switch (outcome.result) {
        case library::PassResult::kCompleted:
            return 0;
        case library::PassResult::kFailed:
            return 1;
        default:
            return 2;
    }
}
