#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/library/ingest.h"
#include "server/library/rescan.h"
#include "tests/support/catalog_file.h"
#include "tests/support/media_files.h"
#include "tests/support/temp_dir.h"

namespace kivo::test {

// A catalog made from the schema, opened, and a folder to fill with media.
class LibraryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        CreateCatalog(databaseDir_.str());
        ASSERT_TRUE(catalog_.Open(databaseDir_.str() + "/"));
        // The files a test writes are complete at once and its folders'
        // times are its own to set; tests of settling set these themselves.
        state_.walk = library::WalkSettings{};
        state_.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
        actions_.flushRescanTimer = [this] { ++flushes_; };
        actions_.startRescan = [this](bool interactive) { startedPasses_.push_back(interactive); };
    }

    // Path of an entry below the media folder (catalog form: the test's
    // names are UTF-8, as Linux keeps them).
    std::string Media(const std::string& relative = {}) const {
        return relative.empty() ? media_.str() : (media_.path() / relative).string();
    }

    void MakeDir(const std::string& relative) const {
        std::filesystem::create_directories(media_.path() / relative);
    }

    void Write(const std::string& relative, const std::string& bytes) const {
        ASSERT_TRUE(WriteBytes(Media(relative), bytes)) << relative;
    }

    // Tests move folder times on explicitly rather than wait for the clock.
    static void SetTime(const std::string& path, std::time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << " " << errno;
    }
    static std::time_t TimeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    }
    void TouchLater(const std::string& path) const { SetTime(path, TimeOf(path) + 10); }
    // Folder times are compared to the nanosecond.
    static struct timespec FullTimeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{};
    }
    static void SetFullTime(const std::string& path, const struct timespec& time) {
        const struct timespec times[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << " " << errno;
    }

    int32_t Share(const std::string& path) {
        return library::AddSharedFolder(state_, &catalog_, path, actions_);
    }
    void Pass(bool interactive = true) {
        library::CheckSharedFolders(state_, &catalog_, interactive);
    }

    std::optional<catalog::CatalogRow> Row(const std::string& path) {
        return library::FindRowByExactPath(catalog_, path);
    }
    int32_t KeyOf(const std::string& path) {
        auto row = Row(path);
        return row ? row->Key : -1;
    }
    std::string CountOf(const std::string& path) {
        auto row = Row(path);
        return row ? row->Deserialization : "<no row>";
    }
    std::string DeserializationOfKey(int32_t key) {
        auto rows = catalog_.SelectByKey(key);
        return rows ? rows->Row().Deserialization : "<no row>";
    }
    // Every row whose path lies below (or is) the media folder.
    std::vector<catalog::CatalogRow> MediaRows() {
        std::vector<catalog::CatalogRow> rows;
        auto set = catalog_.RunRowQuery("SELECT * FROM MediaItems WHERE Key > 13 ORDER BY Key;");
        for (; set && !set->AtEnd(); set->MoveNext())
            rows.push_back(set->Row());
        return rows;
    }

    TempDir databaseDir_;
    TempDir media_;
    catalog::CatalogStore catalog_;
    library::LibraryState state_;
    library::RescanActions actions_;
    int flushes_ = 0;
    std::vector<bool> startedPasses_;
};

}  // namespace kivo::test
