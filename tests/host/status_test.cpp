// `kivo-config status` and the GetStatus method behind it, on a real server
// with a generated tree of real media files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/config_client.h"
#include "common/bstr_text.h"
#include "tests/support/eventually.h"
#include "tests/support/media_files.h"
#include "tests/support/netns.h"
#include "tests/support/server_harness.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;
using client::ConfigClient;
using client::ServerStatus;
using test::ServerHarness;

std::string KivoConfig() {
    return std::string(KIVO_BIN_DIR) + "/kivo-config";
}

// A shared folder with subfolders of MP3s, JPEGs, PNGs and other files.
struct Tree {
    std::string root;
    int64_t audio = 0, image = 0, other = 0, folders = 1;
    int64_t Files() const { return audio + image + other; }
};

Tree MakeTree(const std::string& root, int folders, int tracks = 30) {
    Tree tree{root};
    const std::string mp3 = test::Mp3Bytes({"Song", "Artist", "Album"}, 4);
    const std::string jpeg = test::JpegBytes(64, 48, 2000);
    const std::string png = test::PngBytes(32, 32, 500);
    for (int f = 0; f < folders; ++f) {
        const std::string folder = root + "/album" + std::to_string(f);
        std::filesystem::create_directories(folder + "/scans");
        tree.folders += 2;
        for (int i = 0; i < tracks; ++i) {
            EXPECT_TRUE(test::WriteBytes(folder + "/track" + std::to_string(i) + ".mp3", mp3));
            ++tree.audio;
        }
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(
                test::WriteBytes(folder + "/scans/cover" + std::to_string(i) + ".jpg", jpeg));
            EXPECT_TRUE(test::WriteBytes(folder + "/scans/page" + std::to_string(i) + ".png", png));
            tree.image += 2;
        }
        EXPECT_TRUE(test::WriteBytes(folder + "/notes.txt", "liner notes"));
        ++tree.other;
    }
    // Files that have not settled would split the pass, and its counts.
    test::DateBack(root);
    return tree;
}

// Polls (bounded) until no pass is under way; the last status seen.
ServerStatus WaitForPassesToEnd(ConfigClient& client) {
    ServerStatus status;
    test::Eventually(
        [&] {
            status = client.GetStatus();
            return !status.passRunning;
        },
        60s, 100ms);
    return status;
}

class StatusTest : public ::testing::Test {
  protected:
    client::BusChoice Bus() const { return client::BusChoice{harness_.BusAddress()}; }
    ServerHarness harness_;
};

TEST_F(StatusTest, DuringAndAfterAPassOfAGeneratedTree) {
    // Large enough that a pass takes a good part of a second on any machine.
    const Tree tree = MakeTree(harness_.Home() + "/media", 30, 120);
    ConfigClient client(Bus());
    // The server's own first pass (nothing shared yet) ends at once.
    ASSERT_FALSE(WaitForPassesToEnd(client).passRunning);

    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(client.AddSharedFolder(common::WidenBytes(tree.root)), 1);
    // While the pass runs its counts only grow and never exceed the tree.
    ServerStatus during = client.GetStatus();
    int seenRunning = 0;
    int64_t lastFolders = 0, lastFiles = 0;
    for (int i = 0; i < 20000 && during.passRunning; ++i) {
        ++seenRunning;
        EXPECT_GE(during.foldersSeen, lastFolders);
        EXPECT_GE(during.filesSeen, lastFiles);
        EXPECT_LE(during.foldersSeen, tree.folders);
        EXPECT_LE(during.filesSeen, tree.Files());
        lastFolders = during.foldersSeen;
        lastFiles = during.filesSeen;
        during = client.GetStatus();
    }
    EXPECT_GT(seenRunning, 0) << "the pass ended before the first status call";

    const ServerStatus after = WaitForPassesToEnd(client);
    const auto afterTime = std::chrono::system_clock::now();
    ASSERT_FALSE(after.passRunning);
    EXPECT_EQ(after.foldersSeen, 0);
    EXPECT_EQ(after.filesSeen, 0);
    EXPECT_EQ(after.audioItems, tree.audio);
    EXPECT_EQ(after.imageItems, tree.image);
    EXPECT_EQ(after.videoItems, 0);
    EXPECT_EQ(after.otherItems, tree.other);
    EXPECT_EQ(after.folders, tree.folders);
    EXPECT_EQ(after.lastPassResult, "completed");
    EXPECT_EQ(after.lastPassError, "");
    EXPECT_EQ(after.lastPassFoldersSeen, tree.folders);
    EXPECT_EQ(after.lastPassFilesSeen, tree.Files());
    EXPECT_EQ(after.lastPassFilesAdded, tree.Files());
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(after.lastPassStart, seconds(before));
    EXPECT_LE(after.lastPassStart, seconds(afterTime));
    EXPECT_LE(after.lastPassLengthMs, (afterTime - before) / 1ms);
    EXPECT_EQ(after.catalogFolder, harness_.Home() + "/");
    ASSERT_EQ(after.deviceUrls.size(), 1u);
    EXPECT_EQ(after.deviceUrls[0].rfind(std::string("http://") + test::kTestAddress + ":", 0), 0u)
        << after.deviceUrls[0];
    EXPECT_EQ(after.version, KIVO_VERSION);
    // Every folder the pass walked is watched from then on.
    EXPECT_TRUE(after.watching);
    EXPECT_EQ(after.watchedFolders, tree.folders);
    EXPECT_EQ(after.unwatchedFolders, 0);
    EXPECT_EQ(after.pendingFolders, 0);
    EXPECT_EQ(after.watchOverflows, 0);

    // The same, as a user reads it.
    const auto shown = ServerHarness::Run({KivoConfig(), "status"}, 20s);
    EXPECT_EQ(shown.exitStatus, 0) << shown.err;
    const std::string expected[] = {
        "Kivo Media Server " KIVO_VERSION " on the session bus\n",
        "Pass:        none running\n",
        "Catalog:     " + std::to_string(tree.audio) + " audio, " + std::to_string(tree.image) +
            " image, 0 video, " + std::to_string(tree.other) + " other items in " +
            std::to_string(tree.folders) + " folders\n",
        ", completed: " + std::to_string(tree.folders) + " folders and " +
            std::to_string(tree.Files()) + " files seen, " + std::to_string(tree.Files()) +
            " added\n",
        "Watching:    " + std::to_string(tree.folders) +
            " folders, 0 changed waiting for a visit\n",
        "Data folder: " + harness_.Home() + "/\n",
        "Device:      " + after.deviceUrls[0] + "\n",
    };
    for (const std::string& line : expected)
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "in:\n" << shown.out;
}

TEST_F(StatusTest, WaitFollowsThePassAndEndsWithItsTotals) {
    const Tree tree = MakeTree(harness_.Home() + "/media", 4);
    // The server up, with its own first pass behind it, so that the pass
    // the addition starts is the last one.
    ConfigClient client(Bus());
    ASSERT_FALSE(WaitForPassesToEnd(client).passRunning);
    auto add = ServerHarness::Run({KivoConfig(), "AddSharedFolder", tree.root}, 20s);
    ASSERT_EQ(add.out, "1\n") << add.err;
    const auto waited = ServerHarness::Run({KivoConfig(), "status", "--wait"}, 120s);
    EXPECT_EQ(waited.exitStatus, 0) << waited.err;
    EXPECT_NE(waited.out.find("Pass:        none running\n"), std::string::npos) << waited.out;
    EXPECT_NE(waited.out.find("Catalog:     " + std::to_string(tree.audio) + " audio, "),
              std::string::npos)
        << waited.out;
    EXPECT_NE(waited.out.find(std::to_string(tree.Files()) + " files seen, " +
                              std::to_string(tree.Files()) + " added"),
              std::string::npos)
        << waited.out;
}

// Every failure is one line on standard error and a status that is not 0;
// `status` never starts a server, even where one could be activated.
TEST_F(StatusTest, WithoutAServerEachCommandSaysWhyInOneLine) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string reason;
    } cases[] = {
        {{"--user", "status"}, 3, "kivo-config: Kivo Media Server is not running\n"},
        {{"status", "--later"}, 2, "kivo-config: expected "},
        {{}, 2, "kivo-config: expected "},
        {{"--user"}, 2, "kivo-config: expected "},
        {{"NoSuchMethod"}, 2, "kivo-config: no method NoSuchMethod"},
        {{"SetScanInterval", "soon"}, 2, "kivo-config: Sec must be a number: soon\n"},
        {{"GetPath"}, 2, "kivo-config: GetPath needs the argument ID\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{KivoConfig()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto result = ServerHarness::Run(argv, 20s);
        const std::string line = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(result.exitStatus, c.status) << line;
        EXPECT_EQ(result.err.rfind(c.reason, 0), 0u) << line << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_FALSE(harness_.ServerPid().has_value());

    // A bus that cannot be reached at all.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const auto call = ServerHarness::Run({KivoConfig(), "--user", "GetVersionInfo"}, 20s);
    EXPECT_EQ(call.exitStatus, 1);
    EXPECT_EQ(call.err.rfind("kivo-config: ", 0), 0u) << call.err;
    EXPECT_EQ(std::count(call.err.begin(), call.err.end(), '\n'), 1) << call.err;
}

}  // namespace
}  // namespace kivo::host
