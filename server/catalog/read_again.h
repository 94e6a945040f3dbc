#pragma once

// Items whose stored metadata lines were written by older readers, to be
// read again by today's.
//
// Each item's stored line carries the revision of the readers that wrote it
// (stored_metadata_line.h); lines written before there was such a
// field have fewer than kReaderMarkedLineFields fields. The catalog keeps:
//
// - `ReadAgain (Key)`: the keys of item rows to read again. Two triggers on
//   MediaItems add every item row written with a line of fewer fields,
//   whoever writes it: an older server that opens the catalog again and
//   reads a changed file leaves its row there for the next server of today.
//   The store takes a key out when it rewrites the row (RewriteItemRow).
// - `ReadersRevision (Revision)`: the readers' revision that the rows of
//   older revisions were last looked for by (0 when never). The library
//   compares it with its own (kReadersRevision), queues the rows it
//   must read again once, and writes its own revision there; a server that
//   meets a catalog of a later revision writes its own, lower one too, so
//   that the later server looks at the rows it wrote once more.
//
// Both tables and the triggers use plain SQL only: an older server, the
// sqlite3 shell and every other program linked with SQLite still open and
// write the file, and none of them needs to know the tables. The store
// makes them when it opens a catalog that lacks them; a catalog that cannot
// be changed (read-only) goes without.

// Constants only; the work is done by CatalogStore.

#include "server/catalog/stored_metadata_line.h"

namespace kivo::catalog {

// Fields of a stored line that carries its readers' revision, at least.
inline constexpr int kReaderMarkedLineFields = static_cast<int>(kReadersField) + 1;

inline constexpr const char* kReadAgainTable = "ReadAgain";

}  // namespace kivo::catalog
