#pragma once

#include "server/catalog/catalog_store.h"

// The catalog the Browse benchmarks read: `audioRows` MP3 rows of made-up
// tracks, in folders of 1,000 under the shared folders' root, with titles,
// artists, genres and albums spread so that sorting and the category
// containers have work to do.
//
// Thread-safety: uses the store as any caller would.
namespace kivo::bench {

void FillBrowseCatalog(catalog::CatalogStore& store, int audioRows);

}  // namespace kivo::bench
