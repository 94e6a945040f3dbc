#include "server/library/media_server_core.h"
#include <chrono>
#include <filesystem>
#include "common/bstr_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/registry.h"
#include "tests/support/eventually.h"
#include "tests/support/server_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_core_options.h"

namespace kivo::library {
namespace {

using platform::Hive;
constexpr const char* kKey = "SOFTWARE\\Kivo\\Kivo Media Server";

class MediaServerCoreTest : public ::testing::Test {
  protected:
    MediaServerCoreTest() { ::setenv("KIVO_REGISTRY_DIR", registry_.str().c_str(), 1); }

    std::optional<std::string> Stored() {
        return platform::RegistryReadValue(Hive::LocalMachine, kKey, "ScanInterval");
    }
    void Store(const std::string& bytes) {
        platform::RegistryWriteValue(Hive::LocalMachine, kKey, "ScanInterval", bytes);
    }

    test::TempDir registry_;
    MediaServerCore core_{test::TestCoreOptions()};
};

TEST_F(MediaServerCoreTest, MissingScanIntervalAnswersDefaultAndStoresItWithoutNul) {
    EXPECT_EQ(core_.GetScanInterval(), 7200);
    EXPECT_EQ(Stored(), std::optional<std::string>("7200"));
}

TEST_F(MediaServerCoreTest, StoredScanIntervalIsReadAndBadTextsAreMended) {
    struct Case {
        std::string stored;
        int32_t answered;
        std::string storedAfter;
    };
    const Case cases[] = {
        {"3600", 3600, "3600"},
        {std::string("3600\0", 5), 3600, std::string("3600\0", 5)},  // written with its NUL
        {"", 7200, "7200"},       // empty: the default is written back
        {"soon", 7200, "7200"},   // no number: treated as missing
        {"12abc", 7200, "7200"},  // not a number as a whole
        {"30", 60, "30"},         // too short: the floor is used, the text kept
        {"0", 60, "0"},
        {"-5", 60, "-5"},
        {"99999999999", 7200, "7200"},  // beyond 32 bits: no number
    };
    for (const Case& c : cases) {
        Store(c.stored);
        EXPECT_EQ(core_.GetScanInterval(), c.answered) << "stored '" << c.stored << "'";
        EXPECT_EQ(Stored(), std::optional<std::string>(c.storedAfter))
            << "stored '" << c.stored << "'";
    }
}

TEST_F(MediaServerCoreTest, SetScanIntervalStoresDigitsAndRefusesIntervalsBelowAMinute) {
    core_.SetScanInterval(14400);
    EXPECT_EQ(Stored(), std::optional<std::string>("14400"));
    for (int32_t refused : {59, 0, -1}) {
        core_.SetScanInterval(refused);
        EXPECT_EQ(Stored(), std::optional<std::string>("14400")) << refused;
    }
    core_.SetScanInterval(60);
    EXPECT_EQ(core_.GetScanInterval(), 60);
}

TEST_F(MediaServerCoreTest, StartWithoutCatalogFailsAndLeavesMethodsAnsweringNothing) {
    test::TempDir home;  // no catalog in it
    EXPECT_EQ(core_.Start(home.str() + "/kivo-media-server"), common::kE_FAIL);
    EXPECT_EQ(core_.Catalog(), nullptr);
    EXPECT_EQ(core_.GetSharedFolders(), u"");  // answers at once, no wait
    EXPECT_EQ(core_.AddSharedFolder(u"/music"), 0);
    EXPECT_EQ(core_.GetTitle(13), u"");
    EXPECT_EQ(core_.GetDuration(13), 0);
    EXPECT_EQ(core_.GetScanInterval(), 7200);  // registry only
}

// A client that activates the server calls at once, while Start may still be
// opening the catalog: the calls wait for it instead of answering nothing.
TEST_F(MediaServerCoreTest, CallsDuringAStartUnderWayWaitForTheCatalog) {
    test::TempDir home;
    test::CreateCatalog(home.str());
    // A real folder with its last-write time: the start's pass leaves the row alone.
    const std::string music = home.str() + "/m/Music";
    std::filesystem::create_directories(music);
    test::ExecuteSqlOn(home.str() + "/KivoMediaServer.mdb",
                       "INSERT INTO MediaItems VALUES (20, 13, 'Music', '', '', '', 1, 0, '7', '" +
                           music + "', 0, '" + test::CatalogDateOf(music) + "', 0);");
    std::u16string folders;
    std::u16string title;
    int32_t duration = 0;
    std::thread reader([&] {
        folders = core_.GetSharedFolders();
        title = core_.GetTitle(20);
        duration = core_.GetDuration(20);
    });
    EXPECT_EQ(core_.Start(home.str() + "/kivo-media-server"), common::kS_OK);
    reader.join();
    EXPECT_EQ(folders, common::WidenBytes(music + ";"));
    EXPECT_EQ(title, u"Music");
    EXPECT_EQ(duration, 7);
    core_.Stop();
    EXPECT_EQ(core_.Catalog(), nullptr);
}

TEST_F(MediaServerCoreTest, AbandonedStartReleasesWaiters) {
    std::u16string folders = u"unset";
    std::thread reader([&] { folders = core_.GetSharedFolders(); });
    core_.AbandonStart();
    reader.join();
    EXPECT_EQ(folders, u"");
}

TEST_F(MediaServerCoreTest, AddingAndRemovingSharedFoldersFollowTheRowState) {
    test::TempDir home;
    test::CreateCatalog(home.str());
    home.WriteFile("m/Music/a.txt", "a");
    home.WriteFile("m/Audio/b.txt", "b");
    const std::u16string music = common::WidenBytes(home.str() + "/m/Music");
    const std::u16string audio = common::WidenBytes(home.str() + "/m/Audio");
    ASSERT_EQ(core_.Start(home.str() + "/kivo-media-server"), common::kS_OK);
    EXPECT_EQ(core_.AddSharedFolder(music), 1);
    EXPECT_EQ(core_.AddSharedFolder(music), 0);
    EXPECT_EQ(core_.AddSharedFolder(audio), 1);
    EXPECT_EQ(core_.GetSharedFolders(), audio + u";" + music + u";");  // ordered by title

    // The removal's pass deletes the folder row; bounded wait for it.
    core_.RemoveSharedFolder(music);
    test::Eventually([&] { return core_.GetSharedFolders() == audio + u";"; });
    EXPECT_EQ(core_.GetSharedFolders(), audio + u";");
    EXPECT_EQ(core_.AddSharedFolder(music), 1);  // shared again

    // Linux file systems tell letter case apart: this is another folder.
    EXPECT_EQ(core_.AddSharedFolder(common::WidenBytes(home.str() + "/M/MUSIC")), 1);
    // A character that stands for no byte is refused, never cut.
    EXPECT_EQ(core_.AddSharedFolder(u"/m/\u0416"), 0);
    EXPECT_FALSE(core_.abortUpdate);
}

}  // namespace
}  // namespace kivo::library
