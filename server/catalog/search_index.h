#pragma once

// The catalog's indexes of the four descriptive texts, for searches that ask
// whether a text contains a word or part of one.
//
// `SearchText` is an FTS5 table with the trigram tokenizer over Title,
// Creator, Genre and Album of MediaItems (external content, rowid = Key): a
// phrase of three or more characters finds every row whose text holds it,
// letter case aside. Shorter phrases find nothing through it.
//
// `SearchPieces` answers those: for every character and every pair of
// neighbouring characters of the four texts (text_pieces.h), the keys of the
// rows whose text holds it, as a set of key blocks (key_set.h) in a row per
// block of 4096 keys. It holds only the rows a search can find at all
// (kSearchPiecesRows), so that the keys of one piece are both the matches of
// a one- or two-character "contains" and, counted, their number. About one
// byte per piece of a row (some 5 MB for 100,000 items), against the ten or
// more of a table with a row per piece and key.
//
// The delivered catalog carries neither index, and neither do catalogs
// written before they existed: the store creates each when it opens a
// catalog that lacks it (the index, its two waiting tables, three triggers
// on MediaItems that note every change there, whoever writes the rows, and
// one pass over the rows), and notes kSearchIndexRevision in PRAGMA
// user_version. The triggers use plain SQL and SQLite's own FTS5 only, so the
// sqlite3 shell and every other program linked with Debian's SQLite still
// write the file. A catalog that cannot be changed (read-only) is searched
// without them.
//
// The indexes lag behind the rows: a change waits in SearchAdded and
// SearchRemoved (SearchPiecesAdded and SearchPiecesRemoved) until the store
// commits (at most some 200 ms; a change made by another program until the
// store's next commit; the rows of a pass until the pass has ended,
// CatalogStore::BulkWrites). A commit moves the changes of at most 20,000
// keys into each index, the lowest first; the store's committer follows with
// more commits while changes wait. A query therefore takes as candidates the
// keys the full-text index finds and the keys in SearchAdded, and compares
// the texts of those rows themselves; the keys of a piece are read with the
// waiting rows compared afresh (CatalogStore::KeysContaining).

// Constants only; the work is done by CatalogStore::Open.

#include <cstddef>
#include <string>

#include "server/catalog/catalog_row.h"

namespace kivo::catalog {

inline constexpr const char* kSearchTextTable = "SearchText";
// The keys of rows whose current texts the index does not hold yet.
inline constexpr const char* kSearchAddedTable = "SearchAdded";

// PRAGMA user_version of a catalog that carries both indexes.
inline constexpr int kSearchIndexRevision = 2;

// Fewest characters a phrase needs to be found through the full-text index.
inline constexpr std::size_t kSearchTextMinCharacters = 3;

// The rows SearchPieces holds: those a search can find (folders, playlist
// containers and items, with a title). The same test as the searches' own.
inline const std::string kSearchPiecesRows =
    std::string(kFoundClassCondition) + " AND length(Title) > 0";

// `kivo_key_in(set, Key)`: 1 when a key set bound as a value
// (QueryValue) holds the key, else 0. Defined by the store on every
// catalog it opens.
inline constexpr const char* kKeyInFunction = "kivo_key_in";

}  // namespace kivo::catalog
