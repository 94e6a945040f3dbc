/*
 * Creates an empty catalogue database for tests from the server's own schema file and runs SQL on
 * such files. Each run opens and closes its own connection, and failures are thrown as
 * runtime_error.
 */
#include "tests/support/catalog_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kivo::test {

namespace {

constexpr const char* kCatalogFileName = "KivoMediaServer.mdb";

std::string ReadSchema() {
    const std::string path = std::string(KIVO_SOURCE_DIR) + "/server/catalog/schema.sql";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void CreateCatalog(const std::string& folder) {
    const std::filesystem::path file = std::filesystem::path(folder) / kCatalogFileName;
    std::error_code ignored;
    // SQLite keeps these files beside the database; a leftover one could be applied to the new
    // file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(file.string() + suffix, ignored);
    ExecuteSqlOn(file.string(), ReadSchema());
}

void ExecuteSqlOn(const std::string& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(file.c_str(), &raw);
    // Takes ownership before the result is checked, because sqlite3_open() usually returns a
    // handle even when it fails.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (opened != SQLITE_OK)
        throw std::runtime_error("cannot open the test catalog " + file);
    char* error = nullptr;
    const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    // Copied first, since the next line frees SQLite's text.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    if (rc != SQLITE_OK)
        throw std::runtime_error("SQL failed on " + file + ": " + message);
}

}  // namespace kivo::test
