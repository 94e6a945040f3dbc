#include "server/library/library_watch.h"

#include <string>
#include <utility>
#include <vector>

#include "server/library/folder_visit.h"

namespace kivo::library {

LibraryWatch::LibraryWatch(LibraryState& state, catalog::CatalogStore& catalog,
                           std::function<void()> requestPass)
    : state_(state),
      catalog_(catalog),
      requestPass_(std::move(requestPass)),
      watcher_(state.watching,
               FolderWatcher::Hooks{
                   [this](std::vector<FolderChanges>& folders) { return Visit(folders); },
                   [this] { PassAfterLostEvents(); }, [this] { Idle(); }}) {}

void LibraryWatch::Idle() {
    extractor_.reset();
    // Idle memory stays flat however large the library: what the visits'
    // look-ups used is given back, once for a whole copy.
    if (std::exchange(memoryOwed_, false))
        catalog_.ReleaseMemory();
}

void LibraryWatch::PassAfterLostEvents() {
    // Owed first: a pass ending meanwhile pays it at its end (passEnded).
    passOwed_ = true;
    if (!state_.PassUnderWay() && passOwed_.exchange(false) && requestPass_)
        requestPass_();
}

WatchVisit LibraryWatch::Visit(std::vector<FolderChanges>& folders) {
    if (!extractor_)
        extractor_ = std::make_unique<PropertyExtractor>(state_.extraction, &state_.abortUpdate);
    WatchVisit visit = VisitFolders(state_, catalog_, folders, *extractor_, &watcher_);
    memoryOwed_ = memoryOwed_ || visit.changed;
    return visit;
}

LibraryWatch::~LibraryWatch() {
    Stop();
}

bool LibraryWatch::Start() {
    std::vector<std::string> folders;
    if (auto rows = catalog_.SelectFolders()) {
        for (; !rows->AtEnd(); rows->MoveNext())
            folders.push_back(rows->Row().Path);
    }
    // In place before the watcher's threads run: its visits use them too.
    state_.watchHooks.watch = [this](const std::string& folder) { watcher_.Watch(folder); };
    state_.watchHooks.unwatch = [this](std::string_view folder) { watcher_.Unwatch(folder); };
    state_.watchHooks.passEnded = [this] {
        watcher_.RetryUnwatched();
        if (passOwed_.exchange(false) && requestPass_)
            requestPass_();
    };
    if (watcher_.Start(folders))
        return true;
    state_.watchHooks = {};
    return false;
}

void LibraryWatch::Stop() {
    watcher_.Stop();
}

}  // namespace kivo::library
