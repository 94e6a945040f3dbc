#pragma once

// The visit of watched folders that changed, the catalog side of the folder
// watcher (folder_watcher.h).
//
// Each folder is walked as a pass walks a folder whose time changed: new
// entries are catalogued (new subfolders with everything below them),
// vanished ones pruned, and its time written once every entry is in and the
// time has settled; a folder that is gone leaves the catalog with its
// subtree. Visits hold the pass's lock (updateLock), so a visit and a pass
// never write the catalog at once, and they give way to shared-folder
// changes and stop as a pass does (abortUpdate).
//
// Unlike a pass, a visit walks the folder whatever its time says (a file
// rewritten in place leaves the folder's time as it was); lets in, without
// waiting for them to settle, the files the kernel reported whole (closed
// after writing, moved in); and reads again a known file reported whole
// whose size or time changed since its row was written. A folder that only
// gained entries is not pruned: only deletions and moves leave rows behind.
//
// A folder the watcher tracks (listed whole by a visit's walk while
// watched, no event lost since) is not walked again: only the entries its
// events name are looked at, so that a copy into a folder costs each file
// once however many visits it takes. A walk leaves files still being written
// by name, and only they are looked at again once they may have settled.
// A folder listed by the walk of another folder of the same visit (a new
// folder inside a new folder) is not visited again by itself.
//
// Runs on: the watcher's visit thread ("kivo-watch-pass").

#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/library/folder_watcher.h"
#include "server/library/pending_changes.h"
#include "server/library/property_extractor.h"
#include "server/library/rescan.h"

namespace kivo::library {

// Visits `folders`. kBusy without touching anything while a pass holds the
// lock or a shared-folder change waits for it, and when one of them made the
// visit give way; kStopping once the library is stopping. Folders to look at
// again (files still being written, a folder time too recent to keep) come
// back in `again`.
// `extractor` reads the new files; it may be kept from one visit to the
// next (its processes then serve a whole copy). `watcher`, when given, is
// the one whose visit this is: it watches the folders the walks list and
// tracks them; without it every folder is walked.
WatchVisit VisitFolders(LibraryState& state, catalog::CatalogStore& catalog,
                        std::vector<FolderChanges>& folders, PropertyExtractor& extractor,
                        FolderWatcher* watcher = nullptr);

}  // namespace kivo::library
