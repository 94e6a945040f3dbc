/*
 * Fetches media and icon URLs over real connections and compares the answers with what the byte
 * pattern and the file sizes predict. StreamingTest catalogs one song of 1000 bytes; the
 * parameterised classes run tables of requests through curl, while the tests about shrinking
 * files, stalls and half-closed sockets use a raw client that decides when bytes are read. The
 * server runs in this process, so a file it still holds shows in /proc/self/fd and a running
 * stream in ActiveStreamCount. Those two values settle on other threads, so tests that stream a
 * body wait or run a chain pass before checking them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "server/upnp/descriptions.h"
#include "tests/http/http_test_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/param_name.h"

namespace kivo::http::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Descriptors of this process open on `path`.
int OpenCount(const std::string& path) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        // A descriptor can be closed between the listing and this read, because the server's
        // threads run meanwhile. Such an entry gives an error and is skipped instead of failing
        // the count.
        std::error_code readError;
        fs::path target = fs::read_symlink(entry.path(), readError);
        // The link's target is compared as text, so the path must be absolute and free of links. A
        // file that has been unlinked does not match, since the kernel adds a suffix to its
        // target.
        if (!readError && target == fs::path(path)) {
            ++count;
        }
    }
    return count;
}

class StreamingTest : public HttpFixture {
  protected:
    void SetUp() override {
        // The base goes first because AddItem needs the open catalog. The row added below is the
        // one that key_ and path_ stand for in the tests, and its size of 1000 is behind the
        // literal lengths they expect.
        HttpFixture::SetUp();
        path_ = WritePatternFile("music/song.mp3", 1000);
        key_ = AddItem(catalog::kSharedFoldersKey, "Song", "Artist", path_,
                       ItemLine(1000, "mp3", 245));
    }
    // A file of `size` zero bytes (sparse) in the test's folder; its path.
    std::string SparseFile(const std::string& name, size_t size) {
        const std::string path = dir_.str() + "/" + name;
        // Growing an empty file with ftruncate allocates no data blocks, so even the 256 MiB file
        // costs almost no disk space or time. Reading it gives zeros.
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
        close(fd);
        return path;
    }
    // Runs a chain pass, so that everything the server did for a finished
    // client (disconnect callbacks) has happened.
    void SyncChain() {
        chain_.Call([] {});
    }
    // Waits (bounded) until the server holds no stream and none of `paths`
    // open. A send thread lets go of a file once its last write returns,
    // which may be after the client has read the bytes and gone.
    void WaitForRelease(const std::vector<std::string>& paths) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both conditions are needed: the stream count and the descriptors are separate signs of
        // release, and one can settle before the other.
        const auto released = [&] {
            return items_->ActiveStreamCount() == 0 &&
                   std::all_of(paths.begin(), paths.end(),
                               [](const std::string& path) { return OpenCount(path) == 0; });
        };
        // Running out of time is not reported here. The callers repeat the checks with EXPECT
        // afterwards, and those name the value that did not settle.
        while (!released() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SyncChain();
    }
    std::string path_;
    int32_t key_ = 0;
};

TEST_F(StreamingTest, WholeFileGoesOutWithItsLength) {
    // This is 196708 bytes, the length written out in the expected header. The odd 100 bytes make
    // the file end in a piece shorter than 64 KiB.
    const size_t size = 3 * 65536 + 100;
    std::string path = WritePatternFile("big.mp3", size);
    int32_t key = AddItem(catalog::kSharedFoldersKey, "Big", "", path,
                          ItemLine(static_cast<int64_t>(size), "mp3", 1));
    // With --raw curl does not decode a transfer encoding, so chunk sizes would appear in the body
    // and fail the comparison.
    CurlResult result = RunCurl({"-i", "--raw", ItemUrl(key)});
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    EXPECT_EQ(answer.head,
              "HTTP/1.1 200 OK\r\nServer: Kivo / MediaServer\r\nAccept-Ranges: bytes\r\n"
              "Content-Type: audio/mpeg\r\nContent-Length: 196708\r\n");
    // The bodies are compared inside EXPECT_TRUE so that a failure prints the number of bytes
    // received and not the binary content of both strings.
    EXPECT_TRUE(answer.body == Pattern(0, size)) << answer.body.size() << " bytes";
    WaitForRelease({path});
    EXPECT_EQ(OpenCount(path), 0);
    EXPECT_EQ(items_->ActiveStreamCount(), 0u);
}

// A name with "%", "#", "?" and "/"-like bytes gives a URL that a client
// fetches as it is: the bytes are escaped in the link, and the server's
// parser reads the item back from the target.
TEST_F(StreamingTest, NamesWithReservedBytesGiveWorkingUrls) {
    for (const std::string title : {"100% Live", "Track #1?", "50%25 off", "a [b] {c}"}) {
        // Only the title and the creator carry reserved bytes; the name on disk stays plain, so a
        // failure here points to the link and not to the file.
        std::string path =
            WritePatternFile("reserved " + std::to_string(title.size()) + ".mp3", 500);
        int32_t key =
            AddItem(catalog::kSharedFoldersKey, title, "AC/DC %", path, ItemLine(500, "mp3", 1));
        // The row repeats by hand what AddItem stored. Its key must be the inserted one, because
        // the server finds the file through the key in the link.
        catalog::CatalogRow row;
        row.Key = key;
        row.Class = catalog::kClassAudio;
        row.Title = title;
        row.Creator = "AC/DC %";
        row.Deserialization = ItemLine(500, "mp3", 1);
        // The address is held in network byte order, hence htonl: 0x0A is 10 and 0x4D is 77.
        const std::vector<Ipv4Address> addresses{htonl(0x0A4D0001)};  // 10.77.0.1
        const std::vector<ResourceDescription> resources = items_->MakeResources(row, addresses);
        // One address is given and one resource expected. The check is an ASSERT because the lines
        // below index the first element.
        ASSERT_EQ(resources.size(), 1u);
        // curl --globoff: the link goes out as it stands, brackets and all.
        CurlResult result = RunCurl({"-g", resources[0].Link});
        ASSERT_EQ(result.status, 0) << resources[0].Link;
        EXPECT_TRUE(result.output == Pattern(0, 500)) << resources[0].Link;
    }
}

// The header of every kind of media answer, exactly: GET and HEAD, whole
// file and ranges, with and without the DLNA fields a request asks for, for
// a song (streamed), a picture (interactive) and a text file (background).
struct MediaRequestCase {
    // PrintTo writes this label as the case's printed form, so it should be different for each
    // case.
    const char* label;
    const char* item;               // "song", "picture" or "notes"
    std::vector<std::string> curl;  // method and header options
    std::string head;               // the exact answer header
    // Bytes expected after the empty line. A HEAD case has 0 here although its header announces
    // the full length.
    size_t bodySize;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failing case would be printed as raw bytes. The attribute quiets the
// warning a compiler may give for a function with internal linkage that it sees no call to.
[[maybe_unused]] void PrintTo(const MediaRequestCase& c, std::ostream* os) {
    *os << c.label;
}

// The parameter comes in through WithParamInterface because StreamingTest already derives from
// testing::Test. TestWithParam would bring in a second Test base.
class MediaRequestTest : public StreamingTest,
                         public ::testing::WithParamInterface<MediaRequestCase> {};

// This and the field constants below end with their own line end, so they can be joined in any
// number and an absent field is simply an empty string.
constexpr const char* kServer = "Server: Kivo / MediaServer\r\n";
constexpr const char* kSongFeatures =
    "contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n";
constexpr const char* kPictureFeatures =
    "contentFeatures.dlna.org: DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=00F00000000000000000000000000000\r\n";
// Unlike the song and the picture, the text file has no DLNA.ORG_PN entry, so its field starts
// with DLNA.ORG_OP. The flags differ for each of the three items.
constexpr const char* kNotesFeatures =
    "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=00700000000000000000000000000000\r\n";
// The text stops after the last field's line end, without the empty line, because it is compared
// with the head that Split returns. The same holds for the results of Ok and Partial.
const std::string kNotAcceptable =
    std::string("HTTP/1.1 406 Not Acceptable\r\n") + kServer + "Content-Length: 0\r\n";

// The dlna text is either empty or whole fields with their line ends. It stands between
// Content-Type and Content-Length because the comparison is exact and covers the order of the
// fields.
std::string Ok(const char* type, const std::string& dlna, size_t length) {
    return std::string("HTTP/1.1 200 OK\r\n") + kServer +
           "Accept-Ranges: bytes\r\nContent-Type: " + type + "\r\n" + dlna +
           "Content-Length: " + std::to_string(length) + "\r\n";
}

// The length is that of the part, not of the file: "bytes 500-999/1000" goes with 999 - 500 + 1 =
// 500. Content-Range comes before Content-Type. An answer with several ranges has no Content-Range
// in its header and cannot be built with this.
std::string Partial(const char* range, const char* type, const std::string& dlna, size_t length) {
    return std::string("HTTP/1.1 206 Partial Content\r\n") + kServer +
           "Accept-Ranges: bytes\r\nContent-Range: " + range + "\r\nContent-Type: " + type +
           "\r\n" + dlna + "Content-Length: " + std::to_string(length) + "\r\n";
}

// The value counts as well as the name: the case that sends 0 expects an answer without the
// features field.
const std::string kAsk = "getcontentFeatures.dlna.org: 1";

TEST_P(MediaRequestTest, AnswersWithExactlyTheseHeaderFields) {
    const MediaRequestCase& c = GetParam();
    // All three items exist in every case, whichever one it asks for, so each request is answered
    // from the same catalog.
    const std::string picture = WritePatternFile("pictures/beach.jpg", 700);
    const std::string notes = WritePatternFile("notes.txt", 300);
    // The picture's line gives its size: 640 x 480 is JPEG_SM.
    const int32_t keys[] = {
        key_,
        AddItem(catalog::kSharedFoldersKey, "Beach", "", picture,
                "0\n700\njpg\n640\n480\n-1\n-1\n24\n-1\n-1\n-1\n\n", catalog::kClassImage),
        AddItem(catalog::kSharedFoldersKey, "Notes", "", notes, ItemLine(300, "txt", -1),
                catalog::kClassOther)};
    const std::string item = c.item;
    // The name was copied into a std::string so that == compares text and not pointers. Anything
    // other than "song" or "picture" selects the notes, so a misspelt name in the table would
    // quietly test the text file.
    const int32_t key = item == "song" ? keys[0] : item == "picture" ? keys[1] : keys[2];
    std::vector<std::string> args{"-i"};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    args.push_back(ItemUrl(key));
    CurlResult result = RunCurl(args);
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    EXPECT_EQ(answer.head, c.head);
    // Only the size is checked here, because these cases are about the header; other tests compare
    // the bytes.
    EXPECT_EQ(answer.body.size(), c.bodySize);
}

// Background is accepted for all three items, Streaming only for the song and Interactive only for
// the picture; a refused mode gives 406 without the features, even when they were asked for. An
// accepted mode is answered in its standard spelling, so "streaming" comes back as "Streaming",
// after the features field. The 223 bytes for two ranges are 86 bytes of boundary and part header
// plus 10 of data, then 88 plus 10 because "20-29" is two characters longer than "0-9", then 29
// for the closing boundary.
INSTANTIATE_TEST_SUITE_P(
    DlnaFields, MediaRequestTest,
    ::testing::Values(
        MediaRequestCase{"plain GET", "song", {}, Ok("audio/mpeg", "", 1000), 1000},
        MediaRequestCase{
            "features asked", "song", {"-H", kAsk}, Ok("audio/mpeg", kSongFeatures, 1000), 1000},
        MediaRequestCase{"features asked with 0",
                         "song",
                         {"-H", "getcontentFeatures.dlna.org: 0"},
                         Ok("audio/mpeg", "", 1000),
                         1000},
        MediaRequestCase{"streaming",
                         "song",
                         {"-H", "transferMode.dlna.org: Streaming"},
                         Ok("audio/mpeg", "transferMode.dlna.org: Streaming\r\n", 1000),
                         1000},
        MediaRequestCase{
            "both, name in any case",
            "song",
            {"-H", "GETCONTENTFEATURES.DLNA.ORG: 1", "-H", "TransferMode.DLNA.ORG: streaming"},
            Ok("audio/mpeg", std::string(kSongFeatures) + "transferMode.dlna.org: Streaming\r\n",
               1000),
            1000},
        MediaRequestCase{"background",
                         "song",
                         {"-H", "transferMode.dlna.org: Background"},
                         Ok("audio/mpeg", "transferMode.dlna.org: Background\r\n", 1000),
                         1000},
        MediaRequestCase{"a song is not interactive",
                         "song",
                         {"-H", kAsk, "-H", "transferMode.dlna.org: Interactive"},
                         kNotAcceptable,
                         0},
        MediaRequestCase{
            "no such mode", "song", {"-H", "transferMode.dlna.org: Fast"}, kNotAcceptable, 0},
        MediaRequestCase{
            "HEAD with both",
            "song",
            {"-I", "-H", kAsk, "-H", "transferMode.dlna.org: Streaming"},
            Ok("audio/mpeg", std::string(kSongFeatures) + "transferMode.dlna.org: Streaming\r\n",
               1000),
            0},
        MediaRequestCase{
            "seek by range",
            "song",
            {"-H", "Range: bytes=500-", "-H", kAsk, "-H", "transferMode.dlna.org: Streaming"},
            Partial("bytes 500-999/1000", "audio/mpeg",
                    std::string(kSongFeatures) + "transferMode.dlna.org: Streaming\r\n", 500),
            500},
        MediaRequestCase{"two ranges",
                         "song",
                         {"-H", "Range: bytes=0-9,20-29", "-H", kAsk},
                         std::string("HTTP/1.1 206 Partial Content\r\n") + kServer +
                             "Accept-Ranges: bytes\r\nContent-Type: multipart/byteranges; "
                             "boundary={{{{{-S3P4R470R-}}}}}\r\n" +
                             kSongFeatures + "Content-Length: 223\r\n",
                         223},
        MediaRequestCase{"HEAD of a range",
                         "song",
                         {"-I", "-H", "Range: bytes=0-99", "-H", kAsk},
                         Partial("bytes 0-99/1000", "audio/mpeg", kSongFeatures, 100),
                         0},
        MediaRequestCase{
            "picture",
            "picture",
            {"-H", kAsk, "-H", "transferMode.dlna.org: Interactive"},
            Ok("image/jpeg",
               std::string(kPictureFeatures) + "transferMode.dlna.org: Interactive\r\n", 700),
            700},
        MediaRequestCase{"a picture is no stream",
                         "picture",
                         {"-H", "transferMode.dlna.org: Streaming"},
                         kNotAcceptable,
                         0},
        MediaRequestCase{"a picture fetched",
                         "picture",
                         {"-H", "transferMode.dlna.org: Background"},
                         Ok("image/jpeg", "transferMode.dlna.org: Background\r\n", 700),
                         700},
        MediaRequestCase{
            "text",
            "notes",
            {"-H", kAsk, "-H", "transferMode.dlna.org: Background"},
            Ok("text/plain", std::string(kNotesFeatures) + "transferMode.dlna.org: Background\r\n",
               300),
            300},
        MediaRequestCase{"text is no stream",
                         "notes",
                         {"-H", "transferMode.dlna.org: Streaming"},
                         kNotAcceptable,
                         0},
        MediaRequestCase{"text is not interactive",
                         "notes",
                         {"-I", "-H", "transferMode.dlna.org: Interactive"},
                         kNotAcceptable,
                         0}),
    kivo::test::PrintedName());

TEST_F(StreamingTest, Http10GetsTheBareFileAndAClose) {
    // The -0 option makes curl send HTTP/1.0. The status line still says HTTP/1.1, but the body
    // must have a plain length, since a client of the older version need not understand chunks.
    CurlResult result = RunCurl({"-0", "-i", ItemUrl(key_)});
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer.head, HasSubstr("\r\nContent-Length: 1000\r\n"));
    EXPECT_THAT(answer.head, Not(HasSubstr("Transfer-Encoding")));
    EXPECT_TRUE(answer.body == Pattern(0, 1000));
}

struct RangeCase {
    // Used directly as the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    const char* range;
    const char* contentRange;  // nullptr: the field is ignored, 200 with the whole file
    // Start and length of the expected body within the pattern. Where the range is ignored they
    // are 0 and 1000, the whole song.
    size_t from;
    size_t count;
};

class SingleRangeTest : public StreamingTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SingleRangeTest, AnswersThePartialContent) {
    const RangeCase& c = GetParam();
    CurlResult result = RunCurl({"-i", "-H", std::string("Range: ") + c.range, ItemUrl(key_)});
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    // The text starts with the line end of the field before it, so both expected headers below
    // leave Content-Type open and add this.
    const std::string length = "\r\nContent-Length: " + std::to_string(c.count) + "\r\n";
    // The pointer is tested before it is joined to a string, because appending a null pointer to a
    // std::string is undefined.
    if (c.contentRange == nullptr) {
        EXPECT_EQ(answer.head,
                  "HTTP/1.1 200 OK\r\nServer: Kivo / MediaServer\r\nAccept-Ranges: bytes\r\n"
                  "Content-Type: audio/mpeg" +
                      length);
    } else {
        EXPECT_EQ(answer.head, std::string("HTTP/1.1 206 Partial Content\r\n"
                                           "Server: Kivo / MediaServer\r\nAccept-Ranges: bytes\r\n"
                                           "Content-Range: ") +
                                   c.contentRange + "\r\nContent-Type: audio/mpeg" + length);
    }
    EXPECT_TRUE(answer.body == Pattern(c.from, c.count)) << answer.body.size() << " bytes";
}

// Ends beyond the file are cut and suffixes count from its end: "bytes=-100" starts at 1000 - 100
// = 900, "bytes=-5000" starts at 0, and "bytes=990-5000" ends at 999 and gives 10 bytes.
// 9223372036854775807 is the largest signed 64-bit value, so adding one to it to get a length
// would overflow; the values of twenty digits fit no 64-bit type and are cut in the same way.
// Seventeen pieces are ignored as a whole although each one is valid.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SingleRangeTest,
    ::testing::Values(RangeCase{"FirstHundred", "bytes=0-99", "bytes 0-99/1000", 0, 100},
                      RangeCase{"OpenEnded", "bytes=900-", "bytes 900-999/1000", 900, 100},
                      RangeCase{"Suffix", "bytes=-100", "bytes 900-999/1000", 900, 100},
                      RangeCase{"SuffixLongerThanFile", "bytes=-5000", "bytes 0-999/1000", 0, 1000},
                      RangeCase{"CutAtTheEnd", "bytes=990-5000", "bytes 990-999/1000", 990, 10},
                      RangeCase{"LastByte", "bytes=999-999", "bytes 999-999/1000", 999, 1},
                      RangeCase{"UnitInAnyCase", "Bytes=0-99", "bytes 0-99/1000", 0, 100},
                      RangeCase{"LastBeyondSignedRange", "bytes=0-9223372036854775807",
                                "bytes 0-999/1000", 0, 1000},
                      RangeCase{"LastBeyond64Bits", "bytes=10-99999999999999999999",
                                "bytes 10-999/1000", 10, 990},
                      RangeCase{"SuffixBeyond64Bits", "bytes=-99999999999999999999",
                                "bytes 0-999/1000", 0, 1000},
                      // Unparsable values are ignored: the whole file.
                      RangeCase{"WithoutUnit", "0-99", nullptr, 0, 1000},
                      RangeCase{"OtherUnit", "items=0-99", nullptr, 0, 1000},
                      RangeCase{"LastBeforeFirst", "bytes=500-100", nullptr, 0, 1000},
                      RangeCase{"TextForNumber", "bytes=abc-99", nullptr, 0, 1000},
                      RangeCase{"SignedNumber", "bytes=+5-99", nullptr, 0, 1000},
                      RangeCase{"NoDash", "bytes=5", nullptr, 0, 1000},
                      RangeCase{"NoPiece", "bytes=", nullptr, 0, 1000},
                      RangeCase{"SeventeenPieces",
                                "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,"
                                "13-13,14-14,15-15,16-16",
                                nullptr, 0, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingTest, TwoRangesAnswerMultipartByteranges) {
    CurlResult result = RunCurl({"-i", "-H", "Range: bytes=0-99,200-299", ItemUrl(key_)});
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    // The first boundary also has a line end in front of it, which counts towards the length. The
    // last boundary is marked by the two extra dashes.
    std::string expected =
        "\r\n--{{{{{-S3P4R470R-}}}}}\r\nContent-Type: audio/mpeg\r\n"
        "Content-Range: bytes 0-99/1000\r\n\r\n" +
        Pattern(0, 100) +
        "\r\n--{{{{{-S3P4R470R-}}}}}\r\nContent-Type: audio/mpeg\r\n"
        "Content-Range: bytes 200-299/1000\r\n\r\n" +
        Pattern(200, 100) + "\r\n--{{{{{-S3P4R470R-}}}}}--\r\n";
    // The announced length covers boundaries and part headers as well as data: 87 + 100 for the
    // first part, 90 + 100 for the second and 29 for the closing boundary make 406.
    EXPECT_EQ(
        answer.head,
        "HTTP/1.1 206 Partial Content\r\nServer: Kivo / MediaServer\r\nAccept-Ranges: bytes\r\n"
        "Content-Type: multipart/byteranges; boundary={{{{{-S3P4R470R-}}}}}\r\n"
        "Content-Length: " +
            std::to_string(expected.size()) + "\r\n");
    EXPECT_TRUE(answer.body == expected) << answer.body.size() << " bytes";
    // HEAD announces the same length.
    CurlResult head = RunCurl({"-I", "-H", "Range: bytes=0-99,200-299", ItemUrl(key_)});
    // Split dropped the empty line from the head, so its line end is added again before the
    // comparison with curl's raw output.
    EXPECT_EQ(head.output, answer.head + "\r\n");
}

TEST_F(StreamingTest, MultipartRangeLongerThanABlock) {
    std::string path = WritePatternFile("long.mp3", 200000);
    int32_t key = AddItem(catalog::kSharedFoldersKey, "Long", "", path, ItemLine(200000, "mp3", 1));
    // The first range holds 150099 - 100 + 1 = 150000 bytes; the second is the last three of
    // 200000, from 199997 on. A long part followed by a tiny one shows that the next part header
    // comes right after the last byte and that the file position then jumps.
    CurlResult result = RunCurl({"-H", "Range: bytes=100-150099,-3", ItemUrl(key)});
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(result.output ==
                "\r\n--{{{{{-S3P4R470R-}}}}}\r\nContent-Type: audio/mpeg\r\n"
                "Content-Range: bytes 100-150099/200000\r\n\r\n" +
                    Pattern(100, 150000) +
                    "\r\n--{{{{{-S3P4R470R-}}}}}\r\nContent-Type: audio/mpeg\r\n"
                    "Content-Range: bytes 199997-199999/200000\r\n\r\n" +
                    Pattern(199997, 3) + "\r\n--{{{{{-S3P4R470R-}}}}}--\r\n");
}

class UnsatisfiableRangeTest : public StreamingTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(UnsatisfiableRangeTest, Answers416WithTheSize) {
    // The answer has no body in either case, so GET and HEAD must give the same output, byte for
    // byte.
    for (const char* method : {"GET", "HEAD"}) {
        std::vector<std::string> args{"-i", "-H", std::string("Range: ") + GetParam()};
        if (std::string(method) == "HEAD") {
            args.push_back("-I");
        }
        args.push_back(ItemUrl(key_));
        CurlResult result = RunCurl(args);
        // The output is compared without Split, so the expected text includes the empty line. The
        // star stands where the range would be, and the number after it tells the client the real
        // size.
        EXPECT_EQ(result.output,
                  "HTTP/1.1 416 Requested Range Not Satisfiable\r\nServer: Kivo / MediaServer\r\n"
                  "Content-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n")
            << method;
    }
    // No waiting here: a refused range starts no stream, so the file is expected to be closed by
    // the time curl has returned.
    EXPECT_EQ(OpenCount(path_), 0);
}

// The last byte of the song is 999, so 1000 is the first position that cannot be served, and "-0"
// asks for no bytes at all. With two ranges both must lie outside. A number of twenty digits is
// unsatisfiable as a first position, while as a last position it is only cut to the end of the
// file.
INSTANTIATE_TEST_SUITE_P(Ranges, UnsatisfiableRangeTest,
                         ::testing::Values("bytes=1000-", "bytes=1000-1100", "bytes=-0",
                                           "bytes=2000-,3000-3100", "bytes=99999999999999999999-"),
                         kivo::test::PrintedName());

TEST_F(StreamingTest, HeadAnswersTheHeaderAlone) {
    CurlResult whole = RunCurl({"-I", ItemUrl(key_)});
    EXPECT_EQ(whole.output,
              "HTTP/1.1 200 OK\r\nServer: Kivo / MediaServer\r\nAccept-Ranges: bytes\r\n"
              "Content-Type: audio/mpeg\r\nContent-Length: 1000\r\n\r\n");
    CurlResult part = RunCurl({"-I", "-H", "Range: bytes=0-99", ItemUrl(key_)});
    EXPECT_EQ(
        part.output,
        "HTTP/1.1 206 Partial Content\r\nServer: Kivo / MediaServer\r\nAccept-Ranges: bytes\r\n"
        "Content-Range: bytes 0-99/1000\r\nContent-Type: audio/mpeg\r\n"
        "Content-Length: 100\r\n\r\n");
    // A HEAD answer sends no file data, so both counts are checked at once, without
    // WaitForRelease.
    EXPECT_EQ(OpenCount(path_), 0);
    EXPECT_EQ(items_->ActiveStreamCount(), 0u);
}

TEST_F(StreamingTest, PostIsNotSupported) {
    CurlResult result = RunCurl({"-i", "-X", "POST", "-d", "abc", ItemUrl(key_)});
    EXPECT_EQ(result.output, kNotSupportedAnswer);
    EXPECT_EQ(OpenCount(path_), 0);
}

TEST_F(StreamingTest, TargetsThatNameNoReadableItemAnswer404) {
    int32_t folder = AddFolder(catalog::kSharedFoldersKey, "music", "1");
    int32_t missing =
        AddItem(folder, "Gone", "", dir_.str() + "/nothing.mp3", ItemLine(1, "mp3", 1));
    // This path exists, because SetUp wrote music/song.mp3 below it, but it is a directory. The
    // item above it names a file that was never written.
    int32_t directory = AddItem(folder, "Dir", "", dir_.str() + "/music", ItemLine(1, "mp3", 1));
    std::string base = Base() + "/" + items_->Name();
    // In order: a folder's key, a missing file, a directory, a key without a row, a key with no
    // name after it, a key that is not a number, an empty key, and a valid key with a letter
    // behind it. The last one must not be read as the number in front of the letter.
    for (const std::string& url :
         {ItemUrl(folder), ItemUrl(missing), ItemUrl(directory), ItemUrl(99999),
          base + "/" + std::to_string(key_), base + "/abc/x.mp3", base + "//x.mp3",
          base + "/" + std::to_string(key_) + "x/x.mp3"}) {
        // POST is tried as well because the item is looked up before the method is judged: a
        // target that names nothing gives 404, while POST to the existing song gets the
        // not-supported answer.
        for (const char* method : {"GET", "POST"}) {
            CurlResult result = RunCurl({"-i", "-X", method, url});
            EXPECT_EQ(result.output, kNotFoundAnswer) << method << " " << url;
        }
    }
}

TEST_F(StreamingTest, FileOfFiveGibibytesIsReadPastFourGibibytes) {
    const int64_t size = int64_t{5} << 30;
    // Four and a half GiB, written as 9 GiB halved to stay in whole numbers: 4831838208. Cut to 32
    // bits it would be 536870912, which still lies inside the file but in its empty part, so a
    // truncated offset would return zeros and fail the comparison.
    const int64_t at = (int64_t{9} << 30) / 2;
    std::string path = dir_.str() + "/big.bin";
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // The pattern starts at 7 so that its first byte is 49 and differs from the zeros around
        // it. These 8192 bytes are the only data written into the file.
        std::string bytes = Pattern(7, 8192);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), 8192);
        close(fd);
    }
    int32_t key =
        AddItem(catalog::kSharedFoldersKey, "Big", "", path, ItemLine(size, "bin", -1), 7);
    // The last position of a range is inclusive, hence 8191 for 8192 bytes.
    std::string range = "Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 8191);
    CurlResult result = RunCurl({"-i", "-H", range, ItemUrl(key)});
    ASSERT_EQ(result.status, 0);
    SplitAnswer answer = Split(result.output);
    EXPECT_THAT(answer.head,
                HasSubstr("\r\nContent-Range: bytes 4831838208-4831846399/5368709120\r\n"));
    EXPECT_THAT(answer.head, HasSubstr("\r\nContent-Type: application/octet-stream\r\n"));
    EXPECT_TRUE(answer.body == Pattern(7, 8192)) << answer.body.size() << " bytes";

    // The last ten bytes start at 5368709120 - 10 = 5368709110. Nothing was written there, so they
    // read as zeros.
    CurlResult tail = RunCurl({"-i", "-H", "Range: bytes=-10", ItemUrl(key)});
    SplitAnswer tailAnswer = Split(tail.output);
    EXPECT_THAT(tailAnswer.head,
                HasSubstr("Content-Range: bytes 5368709110-5368709119/5368709120"));
    EXPECT_EQ(tailAnswer.body, std::string(10, '\0'));

    // The size itself is the first position past the end. The 416 answer must give that size
    // without cutting it to 32 bits.
    CurlResult beyond = RunCurl({"-i", "-H", "Range: bytes=5368709120-", ItemUrl(key)});
    EXPECT_THAT(beyond.output, HasSubstr("Content-Range: bytes */5368709120\r\n"));
}

TEST_F(StreamingTest, FileThatShrinksWhileStreamedClosesTheConnection) {
    const size_t size = 32u << 20;
    const std::string path = SparseFile("shrinking.mp3", size);
    int32_t key =
        AddItem(catalog::kSharedFoldersKey, "Shrinking", "", path, ItemLine(size, "mp3", 1));
    net::test::TcpClient client(server_->Port(), kivo::test::kTestAddress);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /" + items_->Name() + "/" + std::to_string(key) +
                            "/x.mp3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client stops reading: the socket buffers fill and hold the server
    // back long before the end of the file.
    client.ReadUntil([](const std::string& r) { return r.size() > 100000; });
    // Makes sure the file is really being streamed before it is cut; otherwise the request might
    // meet a file that is already empty.
    ASSERT_GT(client.Received().size(), 100000u);
    chain_.Call([] {});
    // The file is cut in place, so the descriptor the server has open sees the new length.
    // Deleting or replacing the file would leave the old content readable through it.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    // Reading on drains what is already in the buffers. The rest can no longer be read from the
    // file, and since the length has been announced, closing is the only way to tell the client
    // that the body is incomplete.
    client.ReadToClose(std::chrono::seconds(10));
    EXPECT_TRUE(client.PeerClosed());
    // Fewer bytes than the Content-Length announced, then the close.
    EXPECT_THAT(client.Received(), HasSubstr("\r\nContent-Length: 33554432\r\n"));
    // The received bytes include the header, so staying below the file size proves even more
    // clearly that the body was cut short.
    EXPECT_LT(client.Received().size(), size);
    SyncChain();
    EXPECT_EQ(items_->ActiveStreamCount(), 0u);
    EXPECT_EQ(OpenCount(path), 0);
}

TEST_F(StreamingTest, ClientThatLeavesMidStreamReleasesTheStream) {
    const size_t size = 16u << 20;
    const std::string path = SparseFile("left.mp3", size);
    int32_t key = AddItem(catalog::kSharedFoldersKey, "Left", "", path, ItemLine(size, "mp3", 1));
    {
        // The client lives only in this block. Its end closes the socket while most of the 16 MiB
        // has not been read.
        net::test::TcpClient client(server_->Port(), kivo::test::kTestAddress);
        ASSERT_TRUE(client.Send("GET /" + items_->Name() + "/" + std::to_string(key) +
                                "/x.mp3 HTTP/1.1\r\nHost: x\r\n\r\n"));
        client.ReadUntil([](const std::string& r) { return r.size() > 10000; });
    }
    // The disconnect reaches the server on its next pass over the socket.
    for (int i = 0; i < 200 && items_->ActiveStreamCount() != 0; ++i) {
        // One pass may not be enough for the server to notice the closed socket, so up to 200 are
        // run. The check after the loop decides the test.
        SyncChain();
    }
    EXPECT_EQ(items_->ActiveStreamCount(), 0u);
}

TEST_F(StreamingTest, DirectoryDestroyedMidStreamClosesItsConnections) {
    const size_t size = 64u << 20;
    const std::string path = SparseFile("long.mp3", size);
    int32_t key = AddItem(catalog::kSharedFoldersKey, "Long", "", path, ItemLine(size, "mp3", 1));
    net::test::TcpClient client(server_->Port(), kivo::test::kTestAddress);
    ASSERT_TRUE(client.Send("GET /" + items_->Name() + "/" + std::to_string(key) +
                            "/x.mp3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    client.ReadUntil([](const std::string& r) { return r.size() > 100000; });
    // Proves that the stream is still running when its directory goes away. With a smaller file
    // the buffers might have taken everything by now and the test would show nothing.
    ASSERT_EQ(items_->ActiveStreamCount(), 1u);
    items_.reset();  // while the connection's queue holds part of a block
    // The connection belongs to the web server, which is still alive, so it has to be closed
    // explicitly for this read to end before its time limit.
    client.ReadToClose(std::chrono::seconds(10));
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_LT(client.Received().size(), size);
    SyncChain();
    // The file must be released too, although the directory that opened it no longer exists.
    EXPECT_EQ(OpenCount(path), 0);
}

TEST_F(StreamingTest, ClientThatHalfClosesAfterItsRequestGetsTheWholeFile) {
    net::test::TcpClient client(server_->Port(), kivo::test::kTestAddress);
    // HTTP/1.0 without keep-alive makes the server close after the answer, which is what ends
    // ReadToClose below.
    ASSERT_TRUE(client.Send("GET /" + items_->Name() + "/" + std::to_string(key_) +
                            "/x.mp3 HTTP/1.0\r\n\r\n"));
    // The server now reads an end of input, although the client still waits for its answer. If it
    // took this for a disconnect, the file would be cut short.
    shutdown(client.Fd(), SHUT_WR);
    SplitAnswer answer = Split(client.ReadToClose());
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_THAT(answer.head, HasSubstr("\r\nContent-Length: 1000\r\n"));
    EXPECT_TRUE(answer.body == Pattern(0, 1000)) << answer.body.size() << " bytes";
}

// Players that stop reading in the middle of a large file.
class StalledStreamTest : public StreamingTest {
  protected:
    void SetUp() override {
        // This must come before the base SetUp, which passes the options to the server as it
        // creates it. The short time keeps the test quick, well within the ten seconds it waits
        // below.
        serverOptions_.stallTimeout = std::chrono::milliseconds(500);
        StreamingTest::SetUp();
    }
};

TEST_F(StalledStreamTest, HoldNoSlotAndNoFileForGood) {
    const size_t size = 256u << 20;
    const std::string path = SparseFile("film.mp4", size);
    int32_t key = AddItem(catalog::kSharedFoldersKey, "Film", "", path, ItemLine(size, "mp4", 1));
    // The clients stay in this vector to the end of the test and never read, so it is the server
    // that has to end these connections.
    std::vector<std::unique_ptr<net::test::TcpClient>> stalled;
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(
            std::make_unique<net::test::TcpClient>(server_->Port(), kivo::test::kTestAddress));
        ASSERT_TRUE(stalled.back()->Send("GET /" + items_->Name() + "/" + std::to_string(key) +
                                         "/x.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Served meanwhile.
    CurlResult other = RunCurl({ItemUrl(key_)});
    // An ordinary request has to be answered in full while the five others stand still.
    EXPECT_TRUE(other.output == Pattern(0, 1000));
    // Without a reader the streams end after the stall time.
    kivo::test::Eventually([&] { return items_->ActiveStreamCount() == 0; },
                           std::chrono::seconds(10));
    // The wait above does not fail the test by itself; this check does. The descriptors and
    // connections are looked at only after a further chain pass.
    EXPECT_EQ(items_->ActiveStreamCount(), 0u);
    SyncChain();
    EXPECT_EQ(OpenCount(path), 0);
    // The count is read on the chain's own thread, where the server works, and not from the test's
    // thread. It must be 0 because the stalled connections are closed as well, not just their
    // streams.
    EXPECT_EQ(chain_.Call([&] { return server_->ConnectionCount(); }), 0u);
}

TEST_F(StreamingTest, SecondGetOnAKeptAliveConnectionStartsAfresh) {
    std::string other = WritePatternFile("music/other.mp3", 5000);
    int32_t otherKey =
        AddItem(catalog::kSharedFoldersKey, "Other", "", other, ItemLine(5000, "mp3", 1));
    // The bodies go to files so that curl's output holds nothing but the two connection counts.
    // After --next curl starts with fresh options, so the second transfer has no Range field and
    // must repeat -s and -w.
    std::string first = dir_.str() + "/first.out";
    std::string second = dir_.str() + "/second.out";
    // One curl, two transfers: the second reuses the kept-alive connection.
    CurlResult result =
        RunCurl({"-w", "%{num_connects},", "-H", "Range: bytes=10-", "-o", first, ItemUrl(key_),
                 "--next", "-s", "-w", "%{num_connects},", "-o", second, ItemUrl(otherKey)});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "1,0,");  // the second request reused the connection
    std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
    // The first transfer starts at byte 10 and the second at 0, in a longer file. A position,
    // range or length left over from the first request would show in the second file.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(a), {}) == Pattern(10, 990));
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(b), {}) == Pattern(0, 5000));
    WaitForRelease({path_, other});
    EXPECT_EQ(OpenCount(path_), 0);
    EXPECT_EQ(OpenCount(other), 0);
    EXPECT_EQ(items_->ActiveStreamCount(), 0u);
}

// Width and height an image file's own header gives, by its format; none
// when the bytes are not that format.
std::optional<std::pair<int, int>> ImageSize(std::string_view mimeType, const std::string& bytes) {
    // The conversion to unsigned keeps bytes from 0x80 up from turning negative and spoiling the
    // shifts and comparisons below. The caller must have checked the size first.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // GIF stores width and then height at bytes 6 to 9, low byte first: 0x78 0x00 is 120.
    if (mimeType == "image/gif" && bytes.size() >= 10 && bytes.compare(0, 6, "GIF89a") == 0)
        return std::pair{byte(6) | byte(7) << 8, byte(8) | byte(9) << 8};
    // The first chunk must be IHDR. After 8 bytes of signature, 4 of length and 4 of type, the
    // width is at 16 and the height at 20, each four bytes with the high byte first, so 24 bytes
    // are needed.
    if (mimeType == "image/png" && bytes.size() >= 24 &&
        bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && bytes.compare(12, 4, "IHDR") == 0) {
        const auto word = [&](size_t i) {
            return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
        };
        return std::pair{word(16), word(20)};
    }
    if (mimeType == "image/jpeg" && bytes.size() >= 4 && byte(0) == 0xFF && byte(1) == 0xD8) {
        // Segments up to the frame header (baseline or progressive).
        for (size_t at = 2; at + 9 <= bytes.size() && byte(at) == 0xFF;) {
            const unsigned char marker = byte(at + 1);
            // The frame header gives the height before the width, so the later pair of bytes comes
            // first in the result. The loop's condition guarantees nine bytes from the marker on,
            // which covers the last one read here.
            if (marker == 0xC0 || marker == 0xC2)
                return std::pair{byte(at + 7) << 8 | byte(at + 8),
                                 byte(at + 5) << 8 | byte(at + 6)};
            // The segment's length counts its own two bytes but not the two of the marker. A
            // segment at 2 with length 16 is followed by one at 2 + 2 + 16 = 20.
            at += 2 + (byte(at + 2) << 8 | byte(at + 3));
        }
    }
    // Also reached when a JPEG ends, or has something other than a marker in the expected place,
    // before a frame header is found.
    return std::nullopt;
}

// Every icon the description lists is drawn by the build beside the server,
// has the size and format the description says, and is served as it is.
TEST_F(StreamingTest, EveryDeviceIconIsServedFromTheProgramFolder) {
    for (const upnp::DeviceIcon& icon : upnp::kDeviceIcons) {
        const std::string name(icon.fileName);
        std::ifstream in(std::string(KIVO_BIN_DIR) + "/" + name, std::ios::binary);
        // A missing file leaves this empty. ImageSize then returns nothing, which equals no pair,
        // so the next check fails and names the icon.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ImageSize(icon.mimeType, bytes), std::pair(icon.width, icon.height)) << name;

        CurlResult result = RunCurl({"-i", Base() + "/IconItems/" + name});
        SplitAnswer answer = Split(result.output);
        EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 200 OK\r\n")) << name;
        EXPECT_THAT(answer.head,
                    HasSubstr("\r\nContent-Type: " + std::string(icon.mimeType) + "\r\n"))
            << name;
        // The comparison is with the bytes read from the program folder, the same folder the
        // fixture gave to IconItems.
        EXPECT_TRUE(answer.body == bytes) << name << ": " << answer.body.size() << " bytes";
    }
    // Only the icons' exact names are answered: an unknown name, a name below a further folder and
    // an empty name all get the same 404.
    for (const char* target : {"/IconItems/other.gif", "/IconItems/sub/icon.gif", "/IconItems/",
                               "/IconItems/icon-64.png"}) {
        EXPECT_EQ(RunCurl({"-i", Base() + target}).output, kNotFoundAnswer) << target;
    }
}

}  // namespace
}  // namespace kivo::http::test
