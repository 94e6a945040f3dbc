#pragma once

// The catalog's full-text index of the four descriptive texts, for searches
// that ask whether a text contains a word or part of one.
//
// `SearchText` is an FTS5 table with the trigram tokenizer over Title,
// Creator, Genre and Album of MediaItems (external content, rowid = Key): a
// phrase of three or more characters finds every row whose text holds it,
// letter case aside. Shorter phrases find nothing through it; queries then
// compare the texts themselves.
//
// The delivered catalog does not carry the index, and neither do catalogs
// written before it existed: the store creates it when it opens a catalog
// that lacks it (the index, the tables SearchAdded and SearchRemoved, three
// triggers on MediaItems that note every change of the four texts there,
// whoever writes the rows, and one pass over the rows), and notes revision
// kSearchIndexRevision in PRAGMA user_version. The triggers use SQLite's own
// FTS5 only, so the sqlite3 shell and every other program linked with
// Debian's SQLite still write the file. A catalog that cannot be changed
// (read-only) is searched without the index.
//
// The index lags behind the rows: a change waits in SearchAdded and
// SearchRemoved until the store commits (at most some 200 ms; a change made
// by another program until the store's next commit). A query therefore
// takes as candidates the keys the index finds and the keys in SearchAdded,
// and compares the texts of those rows themselves.

// Constants only; the work is done by CatalogStore::Open.

#include <cstddef>

namespace kivo::catalog {

inline constexpr const char* kSearchTextTable = "SearchText";
// The keys of rows whose current texts the index does not hold yet.
inline constexpr const char* kSearchAddedTable = "SearchAdded";

// PRAGMA user_version of a catalog that carries the index.
inline constexpr int kSearchIndexRevision = 1;

// Fewest characters a phrase needs to be found through the index.
inline constexpr std::size_t kSearchTextMinCharacters = 3;

}  // namespace kivo::catalog
