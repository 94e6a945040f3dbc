#pragma once

#include <string>

// Catalog files for tests, made afresh from the schema and seed rows in the
// source tree. A test never copies a catalog the build or a run left behind:
// the file beside a built server may be one a run of it has written into.
//
// Thread-safety: plain functions on files; no shared state.
namespace kivo::test {

// Makes folder + "/KivoMediaServer.mdb" (folder may end in "/") from the
// schema; throws std::runtime_error when it cannot. An existing file of that
// name is replaced.
void CreateCatalog(const std::string& folder);

// Runs SQL on a catalog file; throws std::runtime_error with SQLite's message.
void ExecuteSqlOn(const std::string& file, const std::string& sql);

}  // namespace kivo::test
