/*
 * Fetches folder playlists through curl and compares them with the M3U text expected from the
 * catalog rows. The tests add a folder and its items with the fixture, request the folder's
 * playlist URL and check the header, entry order, texts and links. Further cases cover the child
 * count stored with the folder, HEAD and POST, and keys or paths that lead to no playlist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/http/http_test_fixture.h"
#include "tests/support/netns.h"

namespace kivo::http::test {
namespace {

class PlaylistTest : public HttpFixture {
  protected:
    // "http://10.77.0.1:<port>/<HttpItems>/<key>/<file>"
    std::string Entry(int32_t key, const std::string& file) const {
        return Base() + "/" + items_->Name() + "/" + std::to_string(key) + "/" + file;
    }
};

TEST_F(PlaylistTest, FolderListsItsItemsInKeyOrderAndLeavesSubfoldersOut) {
    // The stored count of 4 matches the four items; the subfolder added between them must take
    // none of those places, or the last item would be missing.
    int32_t folder = AddFolder(catalog::kSharedFoldersKey, "My Music", "4");
    std::string dir = dir_.str() + "/My Music/";
    int32_t one = AddItem(folder, "One", "Some Artist", dir + "one.mp3", ItemLine(10, "mp3", 245));
    // The title is stored with an escaped ampersand, but the playlist and the link must show a
    // plain one. An empty creator drops the " - " separator as well.
    int32_t two = AddItem(folder, "Two &amp; Three", "", dir + "two.mp3", ItemLine(10, "mp3", 7));
    AddFolder(folder, "Sub", "0");
    int32_t three =
        AddItem(folder, "Caf\xc3\xa9", "Band", dir + "three.mp3", ItemLine(10, "mp3", -1));
    // The line ends before the duration, so the entry gets -1, the same as an item stored with -1.
    int32_t four = AddItem(folder, "Pic", "", dir + "pic.jpg", "0\n10\njpg\n");  // cut-short line

    CurlResult result = RunCurl({"-i", PlaylistUrl(folder)});
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    EXPECT_EQ(answer.head,
              "HTTP/1.1 200 OK\r\nServer: Kivo / MediaServer\r\nAccept-Range: bytes\r\n"
              "Content-Type: audio/x-mpegurl\r\nTransfer-Encoding: chunked\r\n");
    EXPECT_EQ(answer.body,
              "#EXTM3U\r\n"
              "#EXTINF:245,Some Artist - One\r\n" +
                  Entry(one, "Some%20Artist%20-%20One.mp3") +
                  "\r\n"
                  "#EXTINF:7,Two & Three\r\n" +
                  Entry(two, "Two%20&%20Three.mp3") +
                  "\r\n"
                  "#EXTINF:-1,Band - Caf\xc3\xa9\r\n" +
                  Entry(three, "Band%20-%20Caf%C3%A9.mp3") +
                  "\r\n"
                  "#EXTINF:-1,Pic\r\n" +
                  Entry(four, "Pic.jpg") + "\r\n");
}

TEST_F(PlaylistTest, StoredChildCountLimitsTheEntries) {
    struct Case {
        const char* count;
        size_t entries;
    };
    // The count is read from its leading digits: "3 " gives 3, while "x3" and the empty text give
    // 0 and leave the header line alone.
    for (const Case& c : {Case{"2", 2}, Case{"0", 0}, Case{"", 0}, Case{"x3", 0}, Case{"3 ", 3}}) {
        int32_t folder = AddFolder(catalog::kSharedFoldersKey, "F", c.count);
        for (const char* title : {"a", "b", "c"}) {
            AddItem(folder, title, "", dir_.str() + "/" + title, ItemLine(1, "mp3", 1));
        }
        std::string body = RunCurl({PlaylistUrl(folder)}).output;
        EXPECT_THAT(body, ::testing::StartsWith("#EXTM3U\r\n")) << c.count;
        size_t lines = std::count(body.begin(), body.end(), '\n');
        // One header line plus two lines an entry: a count of 2 gives 5 lines.
        EXPECT_EQ(lines, 1 + 2 * c.entries) << "count '" << c.count << "'";
        if (c.entries == 2) {
            EXPECT_THAT(body, ::testing::HasSubstr(",a\r\n"));
            EXPECT_THAT(body, ::testing::HasSubstr(",b\r\n"));
            EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr(",c\r\n")));
        }
    }
}

TEST_F(PlaylistTest, HeadPostAndKeysThatAreNoFolder) {
    int32_t folder = AddFolder(catalog::kSharedFoldersKey, "F", "1");
    int32_t item = AddItem(folder, "a", "", dir_.str() + "/a", ItemLine(1, "mp3", 1));
    EXPECT_EQ(RunCurl({"-I", PlaylistUrl(folder)}).output,
              "HTTP/1.1 200 OK\r\nServer: Kivo / MediaServer\r\nAccept-Range: bytes\r\n"
              "Content-Type: audio/x-mpegurl\r\n\r\n");
    EXPECT_EQ(RunCurl({"-i", "-X", "POST", PlaylistUrl(folder)}).output, kNotSupportedAnswer);
    // A Range field is ignored.
    EXPECT_THAT(RunCurl({"-i", "-H", "Range: bytes=0-1", PlaylistUrl(folder)}).output,
                ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    std::string base = Base() + "/" + container_->Name();
    // An item, an unknown key, the root, a folder URL without a file name and a key that is no
    // number.
    for (const std::string& url :
         {PlaylistUrl(item), PlaylistUrl(99999), PlaylistUrl(catalog::kRootKey),
          base + "/" + std::to_string(folder), base + "/abc/x.m3u"}) {
        EXPECT_EQ(RunCurl({"-i", url}).output, kNotFoundAnswer) << url;
    }
}

}  // namespace
}  // namespace kivo::http::test
