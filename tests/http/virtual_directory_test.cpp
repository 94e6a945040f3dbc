/*
 * Checks how media items, folders and icons are published over HTTP: building the URL a client
 * gets, reading the key back from the request, turning a Range header into byte ranges, and
 * describing the resources of a catalog row. The first tests call free functions with tables of
 * input and expected output. The ResourcesTest cases use the directories and server of the HTTP
 * fixture, and two of them fetch with curl. Escaping, URL building and key reading are inverse
 * steps, so a change to one shows up in the round trips of the others.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/http/streaming_directory.h"
#include "server/net/text_codec.h"
#include "tests/http/http_test_fixture.h"
#include "tests/support/netns.h"

namespace kivo::http {
namespace {

Ipv4Address Address(const char* dotted) {
    in_addr in{};
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

// A name's bytes stay in the one path segment they belong to: "%" and every
// byte that would end the segment, start a query or fragment, or is no URL
// character at all is escaped; what a segment may hold stays readable.
TEST(EscapeUrlTextTest, EscapesEveryByteASegmentCannotHold) {
    struct Case {
        // A std::string, not a char pointer, because the last case holds a NUL byte in the middle
        // and needs its length of 3 kept.
        std::string text;
        std::string escaped;
    };
    // Input is always taken as raw text, even when it looks escaped: "%20" becomes "%2520", so
    // unescaping once gives "%20" back and not a blank. Bytes above 127 are escaped one at a time,
    // which turns the two UTF-8 bytes of "é" into "%C3%A9".
    const Case cases[] = {
        {"Some Title", "Some%20Title"},
        {"100% Pure", "100%25%20Pure"},
        {"%20", "%2520"},
        {"AC/DC", "AC%2FDC"},
        {"What?#1", "What%3F%231"},
        {"Tom & Jerry's (Live) [Remix] {x}", "Tom%20&%20Jerry's%20(Live)%20%5BRemix%5D%20%7Bx%7D"},
        {"a\"b<c>d\\e^f`g|h", "a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Ch"},
        {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
        {"Caf\xc3\xa9\t\x7f", "Caf%C3%A9%09%7F"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeUrlText(c.text), c.escaped) << c.text;
        EXPECT_EQ(net::NetHttpUnescape(c.escaped), c.text) << c.text;
    }
}

// Every byte a file name can hold survives the trip: the URL the server gives
// out is one segment per part, and its own request parser reads the key back
// from it, escaped or not.
TEST(BuildMediaUrlTest, EveryByteOfANameRoundTrips) {
    std::string title;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end. NUL is left out here.
    for (int byte = 1; byte < 256; ++byte)
        title += static_cast<char>(byte);
    // The creator and the extension hold a bare "%" too, so every part of the name has to be
    // escaped, not just the title. Left as it is, "mp%3" would end in half an escape.
    const std::string url = BuildMediaUrl("http", "HttpItems_1", title, "100% Artist", 417, "mp%3",
                                          Address("10.77.0.1"), 80);
    const std::string prefix = "http://10.77.0.1:80/HttpItems_1/417/";
    // Must stop the test on failure: the substr below relies on the URL being at least as long as
    // the prefix.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string name = url.substr(prefix.size());
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    // Bytes from 128 up fail this test whether char is signed (negative, so not above 32) or
    // unsigned (not below 127).
    for (char c : name)
        EXPECT_TRUE(c > 32 && c < 127 &&
                    std::string_view("\"#<>?[\\]^`{|}").find(c) == std::string_view::npos)
            << name;
    EXPECT_EQ(net::NetHttpUnescape(name), "100% Artist - " + title + ".mp%3");
    // The key reader is given the target without the directory name, so the key is its first
    // segment.
    EXPECT_EQ(ReadKeyFromTarget("/417/" + name), 417);
}

TEST(BuildMediaUrlTest, FormsOfTheUrl) {
    const Ipv4Address address = Address("192.168.1.20");
    struct Case {
        const char* title;
        const char* creator;
        const char* extension;
        const char* expected;
    };
    // An empty creator also drops the " - " between the names, and an extension may come with or
    // without its dot. An empty extension still leaves the dot ("AC%2FDC."), while "<>" drops the
    // dot as well.
    for (const Case& c :
         {Case{"Some Title", "Some Artist", "mp3",
               "http://192.168.1.20:51234/HttpItems_1a2b3c/417/"
               "Some%20Artist%20-%20Some%20Title.mp3"},
          Case{"Some Title", "", ".mp3",
               "http://192.168.1.20:51234/HttpItems_1a2b3c/417/Some%20Title.mp3"},
          Case{"AC/DC", "", "", "http://192.168.1.20:51234/HttpItems_1a2b3c/417/AC%2FDC."},
          Case{"50% off", "Me", "mp3",
               "http://192.168.1.20:51234/HttpItems_1a2b3c/417/Me%20-%2050%25%20off.mp3"},
          // A name without an extension: the stored line's "<>" never reaches the URL.
          Case{"README", "", "<>", "http://192.168.1.20:51234/HttpItems_1a2b3c/417/README"}}) {
        EXPECT_EQ(BuildMediaUrl("http", "HttpItems_1a2b3c", c.title, c.creator, 417, c.extension,
                                address, 51234),
                  c.expected);
    }
    // Keys may be negative, and the port is written out even when it is HTTP's default, 80.
    EXPECT_EQ(BuildMediaUrl("http", "HttpContainer_9", "My Music", "", -5, ".m3u",
                            Address("10.0.0.255"), 80),
              "http://10.0.0.255:80/HttpContainer_9/-5/My%20Music.m3u");
}

TEST(ReadKeyFromTargetTest, KeyIsTheWholeFirstSegment) {
    EXPECT_EQ(ReadKeyFromTarget("/417/x.mp3"), 417);
    EXPECT_EQ(ReadKeyFromTarget("/-3/"), -3);
    // Whatever follows the second slash is not looked at, so an unescaped slash in the name does
    // no harm to the key.
    EXPECT_EQ(ReadKeyFromTarget("/417/AC/DC.mp3"), 417);
    // A client may escape the key's digits too.
    EXPECT_EQ(ReadKeyFromTarget("/%34%31%37/x.mp3"), 417);
    EXPECT_EQ(ReadKeyFromTarget("/417/100%25.mp3"), 417);
    // The slash after the key is required: "/417" fails where "/-3/" with its empty name passes.
    // 99999999999 does not fit 32 bits. "/4%2F17/x" shows that the segment is cut before it is
    // unescaped; the other way round it would read as key 4.
    for (const char* bad : {"/417", "", "/", "//x", "/41x/y", "/4 1/y", "417/x", "/99999999999/x",
                            "/%/x", "/4%2F17/x"}) {
        EXPECT_EQ(ReadKeyFromTarget(bad), std::nullopt) << bad;
    }
}

TEST(ParseRangeTest, ModesAndPieces) {
    net::HttpPacket request;
    // An empty file has no ranges to send, yet the request counts as satisfiable, so an empty list
    // alone does not mean 416.
    EXPECT_EQ(ParseRange(request, 0).ranges.size(), 0u);
    EXPECT_TRUE(ParseRange(request, 0).satisfiable);
    RangeRequest whole = ParseRange(request, 10);
    EXPECT_EQ(whole.mode, RangeMode::kWholeFile);
    EXPECT_EQ(whole.ranges, (std::vector<ByteRange>{{0, 10}}));

    // A ByteRange is a start and a length, not a first and last byte. Of ten bytes, "2-3" gives
    // {2, 2}, "5-" runs to the end as {5, 5}, and "-1" is the last byte, {9, 1}.
    request.fields.push_back({"range", "bytes=2-3, 5-,-1"});
    RangeRequest several = ParseRange(request, 10);
    EXPECT_EQ(several.mode, RangeMode::kSeveralRanges);
    EXPECT_EQ(several.ranges, (std::vector<ByteRange>{{2, 2}, {5, 5}, {9, 1}}));

    request.fields[0].value = "bytes=20-30,0-0";  // the unsatisfiable piece is left out
    RangeRequest rest = ParseRange(request, 10);
    EXPECT_TRUE(rest.satisfiable);
    EXPECT_EQ(rest.ranges, (std::vector<ByteRange>{{0, 1}}));
}

TEST(ParseRangeTest, ValuesReadAgainstTenBytes) {
    struct Case {
        const char* value;
        RangeMode mode;
        std::vector<ByteRange> ranges;  // empty with kOneRange/kSeveralRanges: 416
    };
    const std::vector<ByteRange> all{{0, 10}};
    // Two outcomes must stay apart: a malformed value is ignored and the whole file is sent, while
    // a well-formed one that selects no byte keeps its mode with no ranges. One bad piece spoils
    // the whole set ("0-1,5-3"). Sixteen pieces are accepted and seventeen are ignored. Numbers
    // too big for 64 bits still compare correctly, so 99999999999999999999-1 counts as backwards,
    // and a last byte past the end is cut to the file's size.
    const Case cases[] = {
        // Ignored: not the form of a byte range set.
        {"", RangeMode::kWholeFile, all},
        {"0-5", RangeMode::kWholeFile, all},
        {"items=0-5", RangeMode::kWholeFile, all},
        {"bytes=", RangeMode::kWholeFile, all},
        {"bytes=,", RangeMode::kWholeFile, all},
        {"bytes=5", RangeMode::kWholeFile, all},
        {"bytes=-", RangeMode::kWholeFile, all},
        {"bytes=x-5", RangeMode::kWholeFile, all},
        {"bytes=5-x", RangeMode::kWholeFile, all},
        {"bytes=-5x", RangeMode::kWholeFile, all},
        {"bytes=5-3", RangeMode::kWholeFile, all},
        {"bytes=0-1,5-3", RangeMode::kWholeFile, all},
        {"bytes=1-2-3", RangeMode::kWholeFile, all},
        {"bytes=0x10-", RangeMode::kWholeFile, all},
        {"bytes=99999999999999999999-1", RangeMode::kWholeFile, all},
        {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0,1-1,2-2,3-3,4-4,5-5,6-6",
         RangeMode::kWholeFile, all},
        // Read: numbers of any size, blanks around the pieces, empty elements.
        {"bytes=0-9223372036854775807", RangeMode::kOneRange, {{0, 10}}},
        {"bytes=9223372036854775806-9223372036854775807", RangeMode::kOneRange, {}},
        {"bytes=3-99999999999999999999999", RangeMode::kOneRange, {{3, 7}}},
        {"bytes=-99999999999999999999999", RangeMode::kOneRange, {{0, 10}}},
        {"bytes=99999999999999999999999-", RangeMode::kOneRange, {}},
        {"BYTES = 1-2 , ,", RangeMode::kOneRange, {{1, 2}}},
        {"bytes=-0", RangeMode::kOneRange, {}},
        {"bytes=10-", RangeMode::kOneRange, {}},
        {"bytes=9-", RangeMode::kOneRange, {{9, 1}}},
        {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0,1-1,2-2,3-3,4-4,5-5",
         RangeMode::kSeveralRanges,
         {{0, 1},
          {1, 1},
          {2, 1},
          {3, 1},
          {4, 1},
          {5, 1},
          {6, 1},
          {7, 1},
          {8, 1},
          {9, 1},
          {0, 1},
          {1, 1},
          {2, 1},
          {3, 1},
          {4, 1},
          {5, 1}}},
    };
    for (const Case& c : cases) {
        RangeRequest got = ParseRangeValue(c.value, 10);
        EXPECT_EQ(got.mode, c.mode) << c.value;
        EXPECT_EQ(got.ranges, c.ranges) << c.value;
        EXPECT_EQ(got.satisfiable, !c.ranges.empty()) << c.value;
    }
    // Twice INT64_MAX is 2^64 - 2, which still fits a uint64_t. Two bytes more make 2^64, which
    // would wrap to 0, so there is no total.
    EXPECT_EQ(TotalLength({{0, INT64_MAX}, {0, INT64_MAX}}), uint64_t{INT64_MAX} * 2);
    EXPECT_EQ(TotalLength({{0, INT64_MAX}, {0, INT64_MAX}, {0, 2}}), std::nullopt);
}

class ResourcesTest : public test::HttpFixture {};

TEST_F(ResourcesTest, ItemsAndFoldersGetOneResourcePerAddress) {
    std::vector<Ipv4Address> addresses{Address("10.77.0.1"), Address("10.78.0.1")};
    catalog::CatalogRow item;
    item.Key = 417;
    item.Class = catalog::kClassAudio;
    // The stored title is XML-escaped. The link must carry the plain "&", which a path segment may
    // hold as it is; without decoding, "&amp;" would end up in the file name.
    item.Title = "Rock &amp; Roll";
    item.Creator = "Band";
    // The stored line supplies the size, extension and duration: 1000, "mp3" and 245 come back
    // below as Size, the link's ending and Duration.
    item.Deserialization = test::ItemLine(1000, "mp3", 245);
    std::vector<ResourceDescription> resources = items_->MakeResources(item, addresses);
    ASSERT_EQ(resources.size(), 2u);
    std::string port = std::to_string(server_->Port());
    EXPECT_EQ(resources[0].Link, "http://10.77.0.1:" + port + "/" + items_->Name() +
                                     "/417/Band%20-%20Rock%20&%20Roll.mp3");
    EXPECT_EQ(resources[1].Link, "http://10.78.0.1:" + port + "/" + items_->Name() +
                                     "/417/Band%20-%20Rock%20&%20Roll.mp3");
    EXPECT_EQ(resources[0].ProtocolInfo,
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(resources[0].Duration, 245);
    EXPECT_EQ(resources[0].Size, 1000);
    // Each directory describes just the rows it serves, so asking all of them about one row gives
    // no duplicate resources.
    EXPECT_TRUE(container_->MakeResources(item, addresses).empty());
    EXPECT_TRUE(icons_->MakeResources(item, addresses).empty());

    catalog::CatalogRow folder;
    folder.Key = 88;
    folder.Class = catalog::kClassFolder;
    folder.Title = "My Music";
    std::vector<ResourceDescription> lists = container_->MakeResources(folder, addresses);
    ASSERT_EQ(lists.size(), 2u);
    // Comparing the whole struct also checks that the playlist leaves the remaining fields, such
    // as Size and Duration, at their defaults.
    ResourceDescription expected;
    expected.ProtocolInfo = "http-get:*:audio/x-mpegurl:*";
    expected.Link = "http://10.78.0.1:" + port + "/" + container_->Name() + "/88/My%20Music.m3u";
    EXPECT_EQ(lists[1], expected);
    EXPECT_TRUE(items_->MakeResources(folder, addresses).empty());
    // Same row, other class: it is the class, not the key or title, that decides whether a
    // container gets a playlist.
    folder.Class = catalog::kClassFixedContainer;
    EXPECT_TRUE(container_->MakeResources(folder, addresses).empty());
}

TEST_F(ResourcesTest, DirectoryNamesAreUniqueAndShort) {
    // One to eight hex digits, so the suffix has room for a 32-bit number without leading zeros.
    // The icon directory's name is fixed, with no suffix.
    EXPECT_THAT(items_->Name(), ::testing::MatchesRegex("HttpItems_[0-9a-f]{1,8}"));
    EXPECT_THAT(container_->Name(), ::testing::MatchesRegex("HttpContainer_[0-9a-f]{1,8}"));
    EXPECT_EQ(icons_->Name(), "IconItems");
}

TEST_F(ResourcesTest, UrlOfATitleWithSlashAndEightBitBytesResolves) {
    std::string path = WritePatternFile("a.mp3", 50);
    int32_t key = AddItem(catalog::kSharedFoldersKey, "AC/DC Caf\xc3\xa9", "", path,
                          test::ItemLine(50, "mp3", 1));
    // The title passed here has to match the added row's just for a realistic URL ending; the
    // slash in it must reach the server as "%2F" to stay inside the last segment.
    std::string url = items_->BuildMediaUrl("AC/DC Caf\xc3\xa9", "", key, "mp3",
                                            Address(kivo::test::kTestAddress));
    EXPECT_THAT(url, ::testing::EndsWith("/AC%2FDC%20Caf%C3%A9.mp3"));
    test::CurlResult result = test::RunCurl({url});
    EXPECT_EQ(result.output, Pattern(0, 50));
}

TEST_F(ResourcesTest, DestroyedDirectoryAnswersNoMoreRequests) {
    // Copied first, since the directory object is gone after the reset.
    std::string name = items_->Name();
    items_.reset();
    test::CurlResult result = test::RunCurl({"-i", Base() + "/" + name + "/1/x.mp3"});
    // With -i curl would print the status line and headers of any reply, so empty output means no
    // HTTP answer came at all, not even a 404.
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.status, 0);
}

}  // namespace
}  // namespace kivo::http
