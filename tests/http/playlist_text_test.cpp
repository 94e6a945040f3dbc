// A folder's M3U playlist cannot be given lines of its own through the texts
// of its items: control characters in titles and creators (a catalog made
// before the ingest cleaned them) become blanks.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/http/http_test_fixture.h"

namespace kivo::http::test {
namespace {

class PlaylistTextTest : public HttpFixture {};

TEST_F(PlaylistTextTest, ControlCharactersInTitlesAndCreatorsBecomeBlanks) {
    const int32_t folder = AddFolder(catalog::kSharedFoldersKey, "F", "2");
    AddItem(folder, "Song\r\nhttp://evil.example/x.mp3", "Band\x01", dir_.str() + "/a.mp3",
            ItemLine(10, "mp3", 5));
    AddItem(folder, "Tab\there\x7F", "", dir_.str() + "/b.mp3", ItemLine(10, "mp3", 6));

    const std::string body = RunCurl({PlaylistUrl(folder)}).output;
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The header and two lines per item, nothing more.
    ASSERT_EQ(lines.size(), 5u) << body;
    EXPECT_EQ(lines[1], "#EXTINF:5,Band  - Song  http://evil.example/x.mp3\r");
    EXPECT_EQ(lines[3], "#EXTINF:6,Tab here \r");
    for (const std::string& line : lines) {
        for (char c : line.substr(0, line.size() - 1))
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
    }
}

}  // namespace
}  // namespace kivo::http::test
