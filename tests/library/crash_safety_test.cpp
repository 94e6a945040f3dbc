// A pass killed at any moment, or stopped by a full disk, never leaves a
// folder incomplete for good: the next pass makes the catalog equal the disk.
// Each pass runs in a process of its own (library_pass_driver) so it can be
// killed with SIGKILL or given a disk of its own.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "tests/library/catalog_check.h"
#include "tests/support/catalog_file.h"
#include "tests/support/media_files.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDriver = std::string(KIVO_TEST_BIN_DIR) + "/library_pass_driver";
const std::string kExtractor = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";

// A tree of artists, albums and now and then an "Extras" folder below an
// album, mixed media, plus what a walk must leave out.
int WriteTree(const fs::path& root, int artists, int albums, int files, const std::string& tag) {
    int written = 0;
    for (int a = 0; a < artists; ++a) {
        for (int b = 0; b < albums; ++b) {
            fs::path album =
                root / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(b) + tag);
            if (b % 3 == 2)
                album /= "Extras";
            fs::create_directories(album);
            for (int i = 0; i < files; ++i) {
                const std::string stem =
                    "Artist " + std::to_string(a) + " - Track " + std::to_string(i) + tag;
                bool ok = false;
                switch (i % 4) {
                    case 0:
                        ok = WriteBytes((album / (stem + ".mp3")).string(),
                                        Mp3Bytes({"Track " + std::to_string(i), "A", "B"}, 2));
                        break;
                    case 1:
                        ok = WriteBytes((album / (stem + ".jpg")).string(), JpegBytes(64, 48, 700));
                        break;
                    case 2:
                        ok = WriteBytes((album / (stem + ".png")).string(), PngBytes(8, 8, 300));
                        break;
                    default:
                        ok = WriteBytes((album / (stem + ".txt")).string(), "notes\n");
                        break;
                }
                if (!ok)
                    return -1;
                ++written;
            }
            WriteBytes((album / ".hidden").string(), "x");
            WriteBytes((album / ("empty" + tag + ".mp3")).string(), "");
        }
    }
    return written;
}

pid_t StartDriver(const std::string& catalogDir, const std::string& media) {
    const char* argv[] = {kDriver.c_str(), catalogDir.c_str(), media.c_str(), kExtractor.c_str(),
                          nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int error = posix_spawn(&pid, kDriver.c_str(), &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Item and folder rows the file holds now, as another process sees them.
int CommittedRows(const std::string& file) {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM MediaItems WHERE Key > 13;", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

class CrashSafetyTest : public ::testing::Test {
  protected:
    void FreshCatalog() {
        fs::remove_all(catalogDir_.path());
        fs::create_directories(catalogDir_.path());
        CreateCatalog(catalogDir_.str());
    }
    std::string CatalogFile() const {
        return (catalogDir_.path() / catalog::CatalogStore::kFileName).string();
    }
    std::string Media() const { return (media_.path() / "Music").string(); }

    // The restart: a pass that runs to its end, and the catalog it leaves.
    void RestartAndCompare() {
        const pid_t pid = StartDriver(catalogDir_.str(), Media());
        ASSERT_GT(pid, 0);
        const int status = WaitFor(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        catalog::CatalogStore catalog;
        ASSERT_TRUE(catalog.Open(catalogDir_.str() + "/"));
        EXPECT_THAT(CatalogDiskDifferences(catalog, Media()), ::testing::IsEmpty());
    }

    TempDir catalogDir_;
    TempDir media_;
};

TEST_F(CrashSafetyTest, KilledPassesLeaveNothingForTheRestartToMiss) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int files = WriteTree(Media(), 4, 5, 100, "");
    ASSERT_EQ(files, 2000);

    // Odd rounds kill the first pass over a fresh catalog once a random share
    // of the rows has reached the file (or, in round 3, at a random moment of
    // its start); even rounds change the tree and kill the pass that follows
    // the change at a random moment.
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 2 == 1) {
            FreshCatalog();
        } else {
            ASSERT_GT(WriteTree(Media(), 2, 2, 40, " r" + std::to_string(round)), 0);
            int removed = 0;
            for (const fs::directory_entry& entry :
                 fs::recursive_directory_iterator(Media() + "/Artist 3")) {
                if (entry.is_regular_file() && ++removed % 7 == 0)
                    fs::remove(entry.path());
            }
        }
        const pid_t pid = StartDriver(catalogDir_.str(), Media());
        ASSERT_GT(pid, 0);
        if (round == 1 || round == 5) {
            const int target = std::uniform_int_distribution<int>(1, files * 3 / 4)(random);
            while (CommittedRows(CatalogFile()) < target && ::waitpid(pid, nullptr, WNOHANG) == 0)
                std::this_thread::sleep_for(2ms);
        } else {
            const int delay = std::uniform_int_distribution<int>(0, round == 3 ? 30 : 150)(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        ::kill(pid, SIGKILL);
        WaitFor(pid);
        RestartAndCompare();
    }
}

// A disk that fills in the middle of a pass: the pass ends with an error that
// says so (and the log has it); once there is room, one pass completes the
// catalog. The catalog lies on a small tmpfs in a mount namespace of its own.
TEST_F(CrashSafetyTest, FullDiskFailsThePassAndTheNextPassCompletesTheCatalog) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(WriteTree(Media(), 4, 5, 100, ""), 2000);
    TempDir out;
    TempDir pristine;
    CreateCatalog(pristine.str());
    const std::string disk = catalogDir_.str() + "/disk";
    fs::create_directories(disk);
    std::ostringstream script;
    script << "set -e; mount -t tmpfs -o size=256k kivo-test " << disk << "; cp " << pristine.str()
           << "/" << catalog::CatalogStore::kFileName << " " << disk << "/; " << kDriver << " "
           << disk << " '" << Media() << "' " << kExtractor << " > " << out.str()
           << "/first.txt 2> " << out.str() << "/first.err || true; "
           << "mount -o remount,size=64m " << disk << "; " << kDriver << " " << disk << " '"
           << Media() << "' " << kExtractor << " > " << out.str() << "/second.txt 2> " << out.str()
           << "/second.err || true; cp " << disk << "/" << catalog::CatalogStore::kFileName << "* "
           << out.str() << "/";
    const std::string command = "unshare -m --propagation private sh -c \"" + script.str() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    auto slurp = [&](const char* name) {
        std::ifstream in(out.path() / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_THAT(slurp("first.txt"), ::testing::HasSubstr("result=failed"));
    EXPECT_THAT(slurp("first.txt"), ::testing::HasSubstr("full"));
    EXPECT_THAT(slurp("first.err"), ::testing::HasSubstr("error: Cannot write the catalog"));
    EXPECT_THAT(slurp("second.txt"), ::testing::HasSubstr("result=completed"));

    catalog::CatalogStore catalog;
    ASSERT_TRUE(catalog.Open(out.str() + "/"));
    EXPECT_THAT(CatalogDiskDifferences(catalog, Media()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kivo::test
