// Media URLs serve only files inside the shared folders: an item whose path
// now leads elsewhere through a link (pointed away after the pass that
// catalogued it) answers 404, while links inside the shares keep working.

#include <filesystem>
#include <string>

#include "server/http/virtual_directory.h"
#include "tests/http/http_test_fixture.h"

namespace kivo::http::test {
namespace {

namespace fs = std::filesystem;

class ShareBoundaryTest : public HttpFixture {};

TEST_F(ShareBoundaryTest, ItemsThatResolveOutsideEveryShareAreNotServed) {
    const std::string share = dir_.str() + "/share";
    fs::create_directories(share + "/real");
    kivo::test::TempDir outside;
    const std::string secret = outside.WriteFile("secret.mp3", "secret bytes").string();
    const std::string song = WritePatternFile("share/real/song.mp3", 100);
    fs::create_symlink(secret, share + "/passwd.mp3");
    fs::create_symlink(song, share + "/alias.mp3");
    fs::create_directory_symlink(outside.path(), share + "/elsewhere");

    const int32_t folder = catalog_.InsertRow(catalog::kSharedFoldersKey, "share", "", "", "",
                                              catalog::kClassFolder, false, "3", share, 0, "");
    ASSERT_GT(folder, 0);
    struct Case {
        const char* path;
        bool served;
    };
    const Case cases[] = {
        {"/real/song.mp3", true},
        {"/alias.mp3", true},
        {"/passwd.mp3", false},
        {"/elsewhere/secret.mp3", false},
    };
    for (const Case& c : cases) {
        const int32_t key = AddItem(folder, "Item", "", share + c.path, ItemLine(100, "mp3", 1));
        const CurlResult result = RunCurl({"-i", ItemUrl(key)});
        if (c.served) {
            EXPECT_EQ(Split(result.output).head.rfind("HTTP/1.1 200 OK", 0), 0u) << c.path;
        } else {
            EXPECT_EQ(result.output, kNotFoundAnswer) << c.path;
        }
    }

    // Once the share is removed, nothing of it is served any more.
    catalog_.SetUpdateTag(folder, 2);
    const int32_t key = AddItem(folder, "Song", "", song, ItemLine(100, "mp3", 1));
    EXPECT_EQ(RunCurl({"-i", ItemUrl(key)}).output, kNotFoundAnswer);
}

}  // namespace
}  // namespace kivo::http::test
