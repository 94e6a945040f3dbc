// Any text as the SearchCriteria of a Search, in each kind of container. A
// text is parsed, or refused with a reason and a place inside it; every
// statement composed from a parsed one compiles against a catalog made from
// the schema (with the text index the store adds), takes exactly the values
// composed with it (so no value can have become part of the text) and runs
// to its end. A one- or two-character "contains" is composed both ways a
// key set of the short pieces' index may be handed to the statements.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "server/catalog/catalog_store.h"
#include "server/catalog/search_index.h"
#include "server/contentdirectory/search_statement.h"
#include "tests/support/catalog_file.h"

using namespace kivo;
using namespace kivo::contentdirectory;

namespace {

// A catalog made once per process beside the fuzzer's input files. The store
// opens it once to add the text index and its tables; the statements then
// run on a connection of their own, where the query function that reads
// stored metadata lines answers NULL (an empty catalog has no lines anyway).
sqlite3* Catalog() {
    static sqlite3* const db = [] {
        const std::filesystem::path folder =
            std::filesystem::path(fuzz::WriteInputFile("search_criteria_seed", nullptr, 0))
                .parent_path();
        test::CreateCatalog(folder.string());
        {
            catalog::CatalogStore store;
            if (!store.Open(folder.string() + "/") || !store.HasSearchIndex())
                std::abort();
        }
        sqlite3* handle = nullptr;
        if (sqlite3_open((folder / "KivoMediaServer.mdb").c_str(), &handle) != SQLITE_OK)
            std::abort();
        sqlite3_create_function_v2(
            handle, std::string(kItemValueFunction).c_str(), 2, SQLITE_UTF8, nullptr,
            [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); },
            nullptr, nullptr, nullptr);
        // The store's own key test; the sets themselves are bound as NULL here.
        sqlite3_create_function_v2(
            handle, catalog::kKeyInFunction, 2, SQLITE_UTF8, nullptr,
            [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 0); },
            nullptr, nullptr, nullptr);
        return handle;
    }();
    return db;
}

void CheckRuns(const std::string& sql, const std::vector<catalog::QueryValue>& values) {
    sqlite3* db = Catalog();
    sqlite3_stmt* statement = nullptr;
    KIVO_FUZZ_CHECK(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement,
                                       nullptr) == SQLITE_OK);
    KIVO_FUZZ_CHECK(sqlite3_bind_parameter_count(statement) == static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        if (const int64_t* number = std::get_if<int64_t>(&values[i]))
            sqlite3_bind_int64(statement, at, *number);
        else if (std::holds_alternative<std::shared_ptr<const catalog::KeySet>>(values[i]))
            sqlite3_bind_null(statement, at);
        else
            sqlite3_bind_text(statement, at, std::get<std::string>(values[i]).c_str(), -1,
                              SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    KIVO_FUZZ_CHECK(rc == SQLITE_DONE);
    sqlite3_finalize(statement);
}

}  // namespace

KIVO_FUZZ_TARGET(search_criteria) {
    const std::string_view text = fuzz::Text(data, size);
    const ParsedSearchCriteria parsed = ParseSearchCriteria(text);
    if (!parsed.Criteria) {
        KIVO_FUZZ_CHECK(!parsed.Error.empty());
        KIVO_FUZZ_CHECK(parsed.Position <= size);
        return;
    }
    SearchScope group;
    group.Type = SearchScope::Kind::Items;
    group.Class = catalog::kClassAudio;
    group.Field = catalog::GroupField::Album;
    group.Value.emplace("x");
    SearchScope subtree;
    subtree.Type = SearchScope::Kind::Subtree;
    subtree.Key = 20;
    auto keys = std::make_shared<catalog::KeySet>();
    keys->Add(14);
    keys->Add(5000);
    for (const SearchScope& scope : {SearchScope{}, group, subtree}) {
        for (int indexes = 0; indexes < 4; ++indexes) {
            SearchOptions options;
            options.TextIndex = indexes > 0;
            if (indexes > 1) {
                options.ShortTexts = [&](catalog::GroupField, std::string_view) { return keys; };
                options.ListedKeys = indexes == 2 ? 1000 : 0;
            }
            const SearchStatements statements =
                ComposeSearch(*parsed.Criteria, scope, 0x8302, options);
            CheckRuns(statements.Count, statements.Parameters);
            CheckRuns(statements.Keys, statements.Parameters);
            std::vector<catalog::QueryValue> window = statements.Parameters;
            window.emplace_back(int64_t{100});
            window.emplace_back(int64_t{0});
            CheckRuns(statements.Window, window);
        }
    }
}
