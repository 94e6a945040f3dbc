/*
 * Pins down the text layer of the catalog: how a packed sort word becomes an ORDER BY clause, how
 * whole row queries are composed around it, and how date texts turn into seconds and back. No
 * database is opened; the functions return plain strings and values, which are compared exactly,
 * spaces and semicolons included. The clauses checked alone at first turn up again inside the
 * complete statements, so a change in composing them shows in both places.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/catalog/catalog_row.h"
#include "server/catalog/catalog_statements.h"

namespace kivo::catalog {
namespace {

// A sort word holds up to four keys, one per byte, lowest byte first. The high bit of a byte means
// descending and the rest is the column code, so 0x8302 reads 0x02, Title, then 0x83, that is 0x80
// plus 3, Creator descending.
TEST(SortSpecTest, OrderClauseIsComposedKeyByKey) {
    struct Case {
        SortSpec sort;
        const char* order;
    };
    const Case cases[] = {
        {0, ""},
        {0x01, " ORDER BY Key "},
        {0x02, " ORDER BY Title "},
        {0x82, " ORDER BY Title DESC "},
        {0x8302, " ORDER BY Title , Creator DESC "},
        {0x05040302, " ORDER BY Title , Creator , Genre , Album "},
        {0x85848381, " ORDER BY Key DESC , Creator DESC , Genre DESC , Album DESC "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statements::ComposeOrderBy(c.sort), c.order) << std::hex << c.sort;
    }
}

// A byte with an unknown code is passed over without spoiling its neighbours: in 0x7F0302 the
// third byte drops out while Title and Creator stay.
TEST(SortSpecTest, UnknownColumnCodesAddNoKey) {
    EXPECT_EQ(statements::ComposeOrderBy(0x0600), "");
    EXPECT_EQ(statements::ComposeOrderBy(0x0302 | 0x7F0000), " ORDER BY Title , Creator ");
}

TEST(SortSpecTest, AddSortKeyFillsBytesFromTheLowest) {
    SortSpec sort = AddSortKey(0, SortColumn::Title, false);
    sort = AddSortKey(sort, SortColumn::Creator, true);
    EXPECT_EQ(sort, 0x8302u);
    SortSpec full = 0x05040302;
    // All four bytes are taken, so the word comes back unchanged instead of losing a key.
    EXPECT_EQ(AddSortKey(full, SortColumn::Key, false), full);
}

TEST(StatementTest, RowQueriesReadAsTheirSQLiteForms) {
    EXPECT_EQ(statements::SelectChildren(0x8302),
              "SELECT * FROM MediaItems WHERE ParentKey=? ORDER BY Title , Creator DESC ;");
    EXPECT_EQ(statements::SelectAllItems(0, PlaylistFilter::ExcludePlaylists),
              "SELECT * FROM MediaItems WHERE (Class > 3) AND (Playlist = 0);");
    EXPECT_EQ(
        statements::SelectItemsOfClass(5, 0x82, PlaylistFilter::OnlyPlaylists),
        "SELECT * FROM MediaItems WHERE (Class = 5) AND (Playlist = 1) ORDER BY Title DESC ;");
    EXPECT_EQ(statements::SelectByField(GroupField::Album, 5, 2, PlaylistFilter::ExcludePlaylists),
              "SELECT * FROM MediaItems WHERE (Album = ?) AND (Class=5) AND (Playlist = 0) ORDER "
              "BY Title ;");
    // Class 0 and PlaylistFilter::Any each drop their condition, which leaves the field alone in
    // the WHERE clause.
    EXPECT_EQ(statements::SelectByField(GroupField::Genre, 0, 0, PlaylistFilter::Any),
              "SELECT * FROM MediaItems WHERE (Genre = ?);");
    EXPECT_EQ(statements::SelectGroups(GroupField::Genre, 5),
              "SELECT Genre, COUNT(*) AS CountOfMediaItems FROM MediaItems WHERE (Class=5) GROUP "
              "BY Genre ORDER BY Genre;");
    // A field value outside the known ones gives an empty statement instead of SQL with a wrong
    // column.
    EXPECT_EQ(statements::SelectGroups(static_cast<GroupField>(9), 5), "");
    EXPECT_EQ(statements::SelectByField(static_cast<GroupField>(0), 5, 0, PlaylistFilter::Any), "");
}

TEST(CatalogDateTest, ParsesTheFormsTheLibraryWrites) {
    // 25567 days of 86400 seconds lie between 1900-01-01 and 1970-01-01, so times before the epoch
    // have to stay negative all the way through.
    constexpr std::time_t k1900 = -2208988800;
    struct Case {
        const char* text;
        std::optional<std::time_t> time;
    };
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"2024-02-29 23:59:59", 1709251199},
        {"2024-02-29 23:59", 1709251140},
        {"2024-02-29", 1709164800},
        {"1900-01-01 00:00:00", k1900},
        {"01-01-1900", k1900},
        {"1/1/1900", k1900},
        {"12-31-1999 12:00:00", 946641600},
        {"", std::nullopt},
        {"Invalid DateTime", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-01-01 24:00:00", std::nullopt},
        {"2024-01-01 10:00:00 junk", std::nullopt},
        {"2024-1-1", std::nullopt},
        // Folder times to the nanosecond; the fraction only after seconds.
        {"2024-02-29 23:59:59.123456789", 1709251199},
        {"2024-02-29 23:59:59.5", 1709251199},
        {"2024-02-29 23:59:59.1234567890", std::nullopt},
        {"2024-02-29 23:59:59.", std::nullopt},
        {"2024-02-29 23:59.5", std::nullopt},
        {"2024-02-29.5", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseCatalogDate(c.text), c.time) << c.text;
    }
}

TEST(CatalogDateTest, KeepsTheFractionOfASecond) {
    struct Case {
        const char* text;
        std::optional<CatalogTime> time;
    };
    // Fraction digits count from the left: .5 is 500000000 nanoseconds and .000000001 is 1.
    const Case cases[] = {
        {"2024-02-29 23:59:59", CatalogTime{1709251199, 0}},
        {"2024-02-29 23:59:59.000000001", CatalogTime{1709251199, 1}},
        {"2024-02-29 23:59:59.5", CatalogTime{1709251199, 500000000}},
        {"2024-02-29 23:59:59.999999999", CatalogTime{1709251199, 999999999}},
        {"01-01-1900", CatalogTime{-2208988800, 0}},
        {"2024-02-29 23:59:59.x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseCatalogTime(c.text), c.time) << c.text;
    }
    // Written with nine digits, and in the old form when there is no fraction.
    EXPECT_EQ(FormatCatalogDate(1709251199, 1), "2024-02-29 23:59:59.000000001");
    EXPECT_EQ(FormatCatalogDate(1709251199, 0), "2024-02-29 23:59:59");
    EXPECT_EQ(ParseCatalogTime(FormatCatalogDate(1709251199, 123456789)),
              (CatalogTime{1709251199, 123456789}));
}

TEST(CatalogDateTest, FormatsAndReadsBack) {
    for (std::time_t t : {std::time_t{0}, std::time_t{-2208988800}, std::time_t{1709251199},
                          std::time_t{253402300799}}) {
        std::string text = FormatCatalogDate(t);
        EXPECT_EQ(ParseCatalogDate(text), t) << text;
    }
    EXPECT_EQ(FormatCatalogDate(-2208988800), "1900-01-01 00:00:00");
    // One second past 9999-12-31 23:59:59 the year needs five digits, and the formatter answers
    // with an empty text.
    EXPECT_EQ(FormatCatalogDate(253402300800), "");  // year 10000
}

}  // namespace
}  // namespace kivo::catalog
