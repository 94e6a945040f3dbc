// The index of the short pieces of the searched texts (search_index.h): made
// at open, fed by its waiting tables at each commit, read by KeysContaining.

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/log.h"
#include "platform/trace.h"
#include "server/catalog/catalog_connection.h"
#include "server/catalog/catalog_statements.h"
#include "server/catalog/key_set.h"
#include "server/catalog/search_index.h"
#include "server/catalog/set_up_transaction.h"
#include "server/catalog/text_pieces.h"

namespace kivo::catalog::detail {
namespace {

// CountPieceObjects binds these three names when it looks for the triggers. They must match the
// names created in kCreatePieces: with one misspelt the count could not reach 6, and
// EnsureSearchPieces would make the index afresh at each open.
constexpr const char* kPieceTriggerNames[] = {"SearchPiecesAfterInsert", "SearchPiecesAfterDelete",
                                              "SearchPiecesAfterUpdate"};

// Triggers and waiting tables of their own, beside those of SearchText: a
// program that knows only the full-text index (an older server) empties
// SearchAdded and SearchRemoved at its commits, and even makes that index
// afresh, but leaves these alone, so what it changed still waits here for
// the next server that knows the pieces. Class is watched too, since it
// decides whether a row is held at all.
constexpr const char* kCreatePieces =
    "DROP TRIGGER IF EXISTS SearchPiecesAfterInsert;"
    "DROP TRIGGER IF EXISTS SearchPiecesAfterDelete;"
    "DROP TRIGGER IF EXISTS SearchPiecesAfterUpdate;"
    "DROP TABLE IF EXISTS SearchPieces;"
    "DROP TABLE IF EXISTS SearchPiecesAdded;"
    "DROP TABLE IF EXISTS SearchPiecesRemoved;"
    "CREATE TABLE SearchPieces (Field INTEGER, Piece INTEGER, Block INTEGER, Keys BLOB NOT NULL, "
    "PRIMARY KEY (Field, Piece, Block)) WITHOUT ROWID;"
    "CREATE TABLE SearchPiecesAdded (Key INTEGER PRIMARY KEY);"
    "CREATE TABLE SearchPiecesRemoved (Key INTEGER PRIMARY KEY, Title, Creator, Genre, Album);"
    "CREATE TRIGGER SearchPiecesAfterInsert AFTER INSERT ON MediaItems BEGIN "
    "INSERT OR IGNORE INTO SearchPiecesAdded (Key) VALUES (new.Key); END;"
    "CREATE TRIGGER SearchPiecesAfterDelete AFTER DELETE ON MediaItems BEGIN "
    "INSERT OR IGNORE INTO SearchPiecesRemoved (Key, Title, Creator, Genre, Album) "
    "SELECT old.Key, old.Title, old.Creator, old.Genre, old.Album "
    "WHERE NOT EXISTS (SELECT 1 FROM SearchPiecesAdded WHERE Key = old.Key); "
    "DELETE FROM SearchPiecesAdded WHERE Key = old.Key; END;"
    "CREATE TRIGGER SearchPiecesAfterUpdate AFTER UPDATE OF Key, Title, Creator, Genre, Album, "
    "Class ON MediaItems BEGIN "
    "INSERT OR IGNORE INTO SearchPiecesRemoved (Key, Title, Creator, Genre, Album) "
    "SELECT old.Key, old.Title, old.Creator, old.Genre, old.Album "
    "WHERE NOT EXISTS (SELECT 1 FROM SearchPiecesAdded WHERE Key = old.Key); "
    "DELETE FROM SearchPiecesAdded WHERE Key = old.Key; "
    "INSERT OR IGNORE INTO SearchPiecesAdded (Key) VALUES (new.Key); END;";

// The order must follow the columns Title, Creator, Genre, Album of the SELECTs whose rows go to
// NoteRow, which pairs them by position. The enumerator's number is what the Field column stores,
// so renumbering GroupField would make an existing index answer for the wrong text.
constexpr GroupField kFields[] = {GroupField::Title, GroupField::Creator, GroupField::Genre,
                                  GroupField::Album};

using Statement = UniqueStatement;

// Leaves a trace with the SQL and hands back null on failure, so a caller has to test the
// statement before it binds or steps.
Statement Prepare(sqlite3* db, const std::string& sql) {
    Statement statement = PrepareStatement(db, sql);
    if (statement == nullptr)
        platform::Trace("Search pieces statement failed to prepare (%s): %s\n", sqlite3_errmsg(db),
                        sql.c_str());
    return statement;
}

// The view points into SQLite's own memory and is good only until the statement is stepped, reset
// or finalized, so the pieces are taken from it at once. A NULL column gives an empty view. The
// text is asked for before its size, so that the bytes counted are those of the UTF-8 form.
std::string_view ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr)
        return {};
    return {text, static_cast<size_t>(sqlite3_column_bytes(statement, column))};
}

using PieceKey = std::pair<int, int64_t>;  // field, piece
// Puts the field beside the piece in one number: piece 97 of field 2 hashes 97 * 8 + 2 = 778,
// while field 3 gives 779. A clash would cost time only, since the map still compares the whole
// pair.
struct PieceKeyHash {
    size_t operator()(const PieceKey& key) const {
        return std::hash<int64_t>()(key.second * 8 + key.first);
    }
};
// Filled with a piece per character of each text of each row: a hash table,
// since it is looked up far more often than it is gone through.
using PieceSets = std::unordered_map<PieceKey, KeySet, PieceKeyHash>;

// Notes key under every piece of the four texts read from columns
// first..first+3 of the statement's row.
void NoteRow(sqlite3_stmt* statement, int first, int64_t key, PieceSets& sets) {
    for (int i = 0; i < 4; ++i) {
        for (int64_t piece : TextPieces(ColumnText(statement, first + i)))
            sets[{static_cast<int>(kFields[i]), piece}].Add(key);
    }
}

// kFailed means that a statement failed; the waiting rows are still there for another try.
// kDamaged means that a stored block could not be read, which trying again would not mend: the
// flush then empties the table and builds it from the rows. BuildPieces treats both as failure.
enum class Written { kDone, kFailed, kDamaged };

// Writes the blocks that changed: clears, then additions, over what the
// table holds. Running it again over its own result changes nothing, so a
// flush cut short by a failure is simply done again. A stored block that is
// no block (another program wrote it) stops it: what it held is lost, and
// only the rows can tell it again.
Written WriteBlocks(sqlite3* db, const PieceSets& removed, const PieceSets& added) {
    Statement read = Prepare(db,
                             "SELECT Block, Keys FROM SearchPieces WHERE Field = ? AND Piece = ? "
                             "AND Block = ?;");
    Statement write = Prepare(db,
                              "INSERT OR REPLACE INTO SearchPieces (Field, Piece, Block, Keys) "
                              "VALUES (?, ?, ?, ?);");
    Statement erase =
        Prepare(db, "DELETE FROM SearchPieces WHERE Field = ? AND Piece = ? AND Block = ?;");
    if (!read || !write || !erase)
        return Written::kFailed;
    // Joins both sets by piece, so that a piece with removals and additions is read and written
    // once. A side without the piece stays null. The pointers lead into the caller's sets, which
    // must not change meanwhile. The map's order (field, then piece) is also that of the table's
    // primary key.
    std::map<PieceKey, std::pair<const KeySet*, const KeySet*>> changed;
    for (const auto& [piece, keys] : removed)
        changed[piece].first = &keys;
    for (const auto& [piece, keys] : added)
        changed[piece].second = &keys;
    for (const auto& [piece, change] : changed) {
        // The blocks touched by either side, each once: removals in blocks 0 and 2 and additions
        // in block 2 give 0 and 2. Blocks outside this list are neither read nor written.
        std::vector<int64_t> blocks;
        for (const KeySet* keys : {change.first, change.second}) {
            if (keys != nullptr) {
                const std::vector<int64_t> own = keys->Blocks();
                blocks.insert(blocks.end(), own.begin(), own.end());
            }
        }
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        KeySet current;
        for (int64_t block : blocks) {
            sqlite3_bind_int(read.get(), 1, piece.first);
            sqlite3_bind_int64(read.get(), 2, piece.second);
            sqlite3_bind_int64(read.get(), 3, block);
            int rc = sqlite3_step(read.get());
            // No row is no fault: the block is not stored yet and starts empty, with rc already
            // SQLITE_DONE. Where there is a row, the blob must be used before the second step,
            // which ends its pointer's life; that step has to report SQLITE_DONE, as the three
            // bound values are the whole primary key.
            if (rc == SQLITE_ROW) {
                const auto* bytes =
                    static_cast<const unsigned char*>(sqlite3_column_blob(read.get(), 1));
                const auto size = static_cast<size_t>(sqlite3_column_bytes(read.get(), 1));
                if (!current.AddStoredBlock(block, {bytes, bytes + size})) {
                    sqlite3_reset(read.get());
                    return Written::kDamaged;
                }
                rc = sqlite3_step(read.get());
            }
            sqlite3_reset(read.get());
            if (rc != SQLITE_DONE)
                return Written::kFailed;
        }
        // Removals go first because a changed row is often on both sides. When key 5 turns from
        // "abc" to "abd", it is removed from a, b, c, ab and bc and added to a, b, d, ab and bd.
        // The other order would lose it under a, b and ab, which both texts hold.
        if (change.first != nullptr)
            current.RemoveAll(*change.first);
        if (change.second != nullptr)
            current.AddAll(*change.second);
        for (int64_t block : blocks) {
            // An empty result means that no key of the block is left; its row is then deleted
            // instead of being kept with an empty blob. The delete takes the same first three
            // values as the write, hence the shared binding below.
            const std::string stored = current.StoredBlock(block);
            sqlite3_stmt* statement = stored.empty() ? erase.get() : write.get();
            sqlite3_bind_int(statement, 1, piece.first);
            sqlite3_bind_int64(statement, 2, piece.second);
            sqlite3_bind_int64(statement, 3, block);
            // SQLITE_STATIC makes SQLite read the bytes in place, so `stored` must live through
            // the step. The bindings are cleared before it goes out of scope.
            if (!stored.empty())
                sqlite3_bind_blob64(statement, 4, stored.data(), stored.size(), SQLITE_STATIC);
            const int rc = sqlite3_step(statement);
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
            if (rc != SQLITE_DONE)
                return Written::kFailed;
        }
    }
    return Written::kDone;
}

// Every held row (kSearchPiecesRows) in blocks of keys, so that a catalog of
// any size is gone through with the pieces of one block in memory.
bool BuildPieces(sqlite3* db) {
    // Only adds, so the caller must have emptied SearchPieces first, as both callers do. The order
    // by Key brings the rows of one block together; without it the same block would be read and
    // written again and again.
    Statement rows = Prepare(db, std::string("SELECT Key, Title, Creator, Genre, Album FROM "
                                             "MediaItems WHERE ") +
                                     kSearchPiecesRows + " ORDER BY Key;");
    if (!rows)
        return false;
    PieceSets sets;
    int64_t block = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const int64_t key = sqlite3_column_int64(rows.get(), 0);
        // The first key of another block writes out what was gathered: with 4096 keys to a block,
        // key 4095 still belongs to block 0 and key 4096 triggers the write. The test for empty
        // sets keeps the first row, whatever its block, from writing nothing.
        if ((key >> KeySet::kBlockShift) != block && !sets.empty()) {
            if (WriteBlocks(db, {}, sets) != Written::kDone)
                return false;
            sets.clear();
        }
        block = key >> KeySet::kBlockShift;
        NoteRow(rows.get(), 1, key, sets);
    }
    // The last block has no following row to trigger its write, so it is written here, and only if
    // the rows ended without an error. A catalog without held rows passes empty sets and succeeds.
    return rc == SQLITE_DONE && WriteBlocks(db, {}, sets) == Written::kDone;
}

// Gives 6 when the three tables and three triggers are all there, fewer when some are missing, and
// -1 when the schema could not be read, so that an error is not taken for a missing index.
int CountPieceObjects(sqlite3* db) {
    Statement count = Prepare(
        db,
        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('SearchPieces', "
        "'SearchPiecesAdded', 'SearchPiecesRemoved')) OR (type = 'trigger' AND tbl_name = "
        "'MediaItems' AND name IN (?, ?, ?));");
    if (!count)
        return -1;
    for (int i = 0; i < 3; ++i)
        sqlite3_bind_text(count.get(), i + 1, kPieceTriggerNames[i], -1, SQLITE_STATIC);
    return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : -1;
}

// Makes the text a literal "contains" pattern for LIKE: 5% becomes %5\%%, which matches a real
// percent sign instead of anything. It works only together with ESCAPE '\' in the statement.
std::string LikePattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace

// Tells whether the index can be used. A partial set of one to five objects is treated like none:
// the script drops what is there and makes everything anew. Tables, triggers, contents and
// revision share one transaction, so a failure leaves the catalog as it was and the caller without
// the index.
bool EnsureSearchPieces(sqlite3* db, const std::string& path) {
    const int present = CountPieceObjects(db);
    if (present == 6)
        return true;
    if (present < 0 || sqlite3_db_readonly(db, "main") == 1)
        return false;
    // Only a catalog with rows to go through takes a noticeable time.
    if (Statement rows = Prepare(db, "SELECT count(*) FROM MediaItems;");
        rows && sqlite3_step(rows.get()) == SQLITE_ROW && sqlite3_column_int(rows.get(), 0) > 1000)
        platform::Log(platform::LogLevel::kInfo,
                      "Building the index of short search texts of the %d rows of the catalog %s",
                      sqlite3_column_int(rows.get(), 0), path.c_str());
    SetUpTransaction setUp(db);
    setUp.Execute(kCreatePieces);
    // BuildPieces runs its own statements, not those of setUp.Execute, so its failure has to be
    // reported by hand; otherwise Commit would keep an index that holds part of the rows.
    if (setUp.ok() && !BuildPieces(db))
        setUp.Fail();
    setUp.RaiseUserVersion(kSearchIndexRevision);
    if (const std::optional<std::string> fault = setUp.Commit()) {
        platform::Log(platform::LogLevel::kWarning,
                      "The index of short search texts of the catalog %s could not be built "
                      "(%s); such searches compare the texts row by row",
                      path.c_str(), fault->c_str());
        return false;
    }
    return true;
}

// Moves one slice of waiting changes into the index: finds the highest key of the slice, gathers
// old and new pieces, writes the blocks, then deletes the waiting rows. It begins no transaction
// itself, so these steps stand or fall together only within one the caller holds. kMore asks for
// another call; a connection without the index has nothing to do and gives kDone.
Connection::SearchFlush Connection::FlushSearchPiecesLocked() {
    if (db == nullptr || !searchPieces)
        return SearchFlush::kDone;
    // A slice of the lowest waiting keys, as for the full-text index: what is
    // gathered here is held in memory until it is written.
    const std::string sliceEnd =
        "(SELECT min(coalesce((SELECT Key FROM SearchPiecesAdded ORDER BY Key LIMIT 1 OFFSET " +
        std::to_string(kSearchSlice - 1) +
        "), 9223372036854775807), coalesce((SELECT Key FROM SearchPiecesRemoved ORDER BY Key "
        "LIMIT 1 OFFSET " +
        std::to_string(kSearchSlice - 1) + "), 9223372036854775807)))";
    // The lower of the two tables' kSearchSlice-th keys; a table with fewer rows sets no limit.
    // Were the slice 3, with 1, 2, 5, 9 added and 2, 7 removed, the end would be 5. One limit for
    // both tables keeps the halves of a row's change together: a removal flushed after its
    // addition would take away the pieces both texts share.
    int64_t upTo = 0;
    {
        Statement end = Prepare(db.get(), "SELECT " + sliceEnd + ";");
        if (!end)
            return SearchFlush::kFailed;
        // The SELECT has no FROM and so yields one row even when nothing waits; any other result
        // is an error.
        const int rc = sqlite3_step(end.get());
        if (rc != SQLITE_ROW) {
            CheckLocked(rc, "SearchPieces slice");
            return SearchFlush::kFailed;
        }
        upTo = sqlite3_column_int64(end.get(), 0);
    }
    // The limit is fixed as a number for the reads and the deletes alike. Worked out again after
    // the first DELETE, it could come out higher and drop changes that were not read.
    const std::string bound = std::to_string(upTo);
    PieceSets removed;
    PieceSets added;
    Statement gone = Prepare(db.get(),
                             "SELECT Key, Title, Creator, Genre, Album FROM "
                             "SearchPiecesRemoved WHERE Key <= " +
                                 bound + ";");
    // The texts are read from MediaItems as they are now. A waiting key whose row is gone, or no
    // longer among the held ones, yields nothing here and so is only removed. CROSS JOIN makes
    // SQLite go through the waiting table and look up each row by key, not the reverse.
    Statement now =
        Prepare(db.get(), std::string("SELECT MediaItems.Key, Title, Creator, Genre, Album "
                                      "FROM SearchPiecesAdded CROSS JOIN MediaItems ON "
                                      "MediaItems.Key = SearchPiecesAdded.Key WHERE "
                                      "SearchPiecesAdded.Key <= ") +
                              bound + " AND " + kSearchPiecesRows + ";");
    if (!gone || !now)
        return SearchFlush::kFailed;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(gone.get())) == SQLITE_ROW)
        NoteRow(gone.get(), 1, sqlite3_column_int64(gone.get(), 0), removed);
    if (rc != SQLITE_DONE) {
        CheckLocked(rc, "SearchPiecesRemoved");
        return SearchFlush::kFailed;
    }
    while ((rc = sqlite3_step(now.get())) == SQLITE_ROW)
        NoteRow(now.get(), 1, sqlite3_column_int64(now.get(), 0), added);
    if (rc != SQLITE_DONE) {
        CheckLocked(rc, "SearchPiecesAdded");
        return SearchFlush::kFailed;
    }
    gone.reset();
    now.reset();
    const std::string clear = "DELETE FROM SearchPiecesRemoved WHERE Key <= " + bound +
                              "; DELETE FROM SearchPiecesAdded WHERE Key <= " + bound + ";";
    switch (WriteBlocks(db.get(), removed, added)) {
        case Written::kDone:
            break;
        case Written::kFailed:
            // WriteBlocks returns no SQLite code, so the connection's last one is reported, with
            // SQLITE_ERROR in its place if that says OK.
            CheckLocked(
                sqlite3_errcode(db.get()) != SQLITE_OK ? sqlite3_errcode(db.get()) : SQLITE_ERROR,
                "SearchPieces");
            return SearchFlush::kFailed;
        case Written::kDamaged:
            platform::Log(platform::LogLevel::kWarning,
                          "The index of short search texts of the catalog was damaged; it is "
                          "made afresh from the rows");
            // The rebuild reads current rows, so it already includes this slice's changes and the
            // waiting rows can be deleted below as after a normal write. Changes above the limit
            // are included too; applying them again later changes nothing.
            if (!CheckLocked(
                    sqlite3_exec(db.get(), "DELETE FROM SearchPieces;", nullptr, nullptr, nullptr),
                    "DELETE FROM SearchPieces;") ||
                !BuildPieces(db.get()))
                return SearchFlush::kFailed;
            break;
    }
    // Comes after the blocks are written: as long as the waiting rows stand, a failed flush can be
    // repeated from them.
    if (!CheckLocked(sqlite3_exec(db.get(), clear.c_str(), nullptr, nullptr, nullptr), clear))
        return SearchFlush::kFailed;
    Statement waiting = Prepare(db.get(),
                                "SELECT EXISTS (SELECT 1 FROM SearchPiecesAdded) OR EXISTS "
                                "(SELECT 1 FROM SearchPiecesRemoved);");
    if (!waiting || sqlite3_step(waiting.get()) != SQLITE_ROW)
        return SearchFlush::kFailed;
    return sqlite3_column_int(waiting.get(), 0) != 0 ? SearchFlush::kMore : SearchFlush::kDone;
}

// Reads the stored keys of the piece, takes out each key with a waiting change, then puts back
// those whose current text matches. If key 7 went from "ab" to "cd" since the last flush, a search
// for "a" drops it and one for "c" finds it. Null means that the index cannot answer (no index, no
// single piece for the text, an error), whereas an empty set means no matches.
std::shared_ptr<const KeySet> Connection::KeysContainingLocked(GroupField field,
                                                               std::string_view text) {
    const char* column = statements::GroupFieldColumn(field);
    const std::optional<int64_t> piece = PieceOfText(text);
    if (db == nullptr || !searchPieces || column == nullptr || !piece)
        return nullptr;
    auto keys = std::make_shared<KeySet>();
    Statement blocks =
        Prepare(db.get(), "SELECT Block, Keys FROM SearchPieces WHERE Field = ? AND Piece = ?;");
    if (!blocks)
        return nullptr;
    sqlite3_bind_int(blocks.get(), 1, static_cast<int>(field));
    sqlite3_bind_int64(blocks.get(), 2, *piece);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(blocks.get())) == SQLITE_ROW) {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(blocks.get(), 1));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(blocks.get(), 1));
        // One unreadable block gives up the whole answer, since a set without its keys would look
        // complete.
        if (!keys->AddStoredBlock(sqlite3_column_int64(blocks.get(), 0), {bytes, bytes + size})) {
            platform::Trace("Search pieces: a stored block of field %d is damaged\n",
                            static_cast<int>(field));
            return nullptr;
        }
    }
    if (!CheckLocked(rc, "SearchPieces"))
        return nullptr;
    // The rows whose changes wait: what the table holds of them may be old.
    Statement waiting = Prepare(
        db.get(), "SELECT Key FROM SearchPiecesRemoved UNION SELECT Key FROM SearchPiecesAdded;");
    // Looks only at SearchPiecesAdded: a deleted row waits in SearchPiecesRemoved alone and must
    // not come back. The column name is spliced in because SQL cannot bind one; it comes from
    // GroupFieldColumn, not from the searched text.
    Statement current =
        Prepare(db.get(), std::string("SELECT MediaItems.Key FROM SearchPiecesAdded CROSS JOIN "
                                      "MediaItems ON MediaItems.Key = "
                                      "SearchPiecesAdded.Key WHERE ") +
                              kSearchPiecesRows + " AND " + column + " LIKE ? ESCAPE '\\';");
    if (!waiting || !current)
        return nullptr;
    // Has to run before the additions below, or it would take out the waiting rows that do match.
    while ((rc = sqlite3_step(waiting.get())) == SQLITE_ROW)
        keys->Remove(sqlite3_column_int64(waiting.get(), 0));
    if (!CheckLocked(rc, "SearchPiecesAdded"))
        return nullptr;
    const std::string pattern = LikePattern(text);
    // Bound without a copy, so `pattern` has to stay unchanged until the last step.
    sqlite3_bind_text64(current.get(), 1, pattern.data(), pattern.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
    while ((rc = sqlite3_step(current.get())) == SQLITE_ROW)
        keys->Add(sqlite3_column_int64(current.get(), 0));
    if (!CheckLocked(rc, "SearchPiecesAdded"))
        return nullptr;
    return keys;
}

}  // namespace kivo::catalog::detail
