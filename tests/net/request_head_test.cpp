/*
 * Feeds ReadRequestHead a table of raw request texts and compares the status it returns. One
 * parameterised test body runs each row as a test of its own, and rows expected to complete also
 * state where the header ends and how long the body is. The rows are grouped by status, and a
 * refused or incomplete one is checked on its status alone.
 */
#include "server/net/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::net {
namespace {

using Status = RequestHead::Status;

struct HeadCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    Status status;
    // Counts up to and including the empty line: "GET / HTTP/1.1" is 14 bytes, two line ends make
    // 18, and the "next" behind them is left out.
    size_t headerLength = 0;
    uint64_t bodyLength = 0;
};

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, ReadsTheHeadAsTheWebServerTakesIt) {
    const HeadCase& c = GetParam();
    // 64 limits the header. The rows with two length fields take 17 + 19 + 19 + 2 = 57 bytes and
    // stay below it, so they are judged on their fields.
    const RequestHead head = ReadRequestHead(c.input, 64);
    EXPECT_EQ(head.status, c.status);
    if (c.status == Status::kComplete) {
        EXPECT_EQ(head.headerLength, c.headerLength);
        EXPECT_EQ(head.bodyLength, c.bodyLength);
        EXPECT_TRUE(head.request.isRequest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadTest,
    ::testing::Values(
        // Refused first.
        HeadCase{"Response", "HTTP/1.1 200 OK\r\n\r\n", Status::kRefused},
        HeadCase{"MalformedField", "GET / HTTP/1.1\r\nno colon\r\n\r\n", Status::kRefused},
        HeadCase{"ChunkedBody", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                 Status::kRefused},
        HeadCase{"SignedLength", "POST / HTTP/1.1\r\nContent-Length: +4\r\n\r\n", Status::kRefused},
        HeadCase{"LengthBeyond64Bits",
                 "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                 Status::kRefused},
        HeadCase{"LengthsThatDiffer",
                 "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
                 Status::kRefused},
        // A zero length then another: two readers would split the stream differently.
        HeadCase{"ZeroThenOtherLength",
                 "POST / HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 5\r\n\r\n",
                 Status::kRefused},
        HeadCase{"EndedBeyondTheLimit", "GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n",
                 Status::kRefused},
        HeadCase{"UnendedBeyondTheLimit", "GET /" + std::string(80, 'a'), Status::kRefused},
        // Not complete yet.
        HeadCase{"Empty", "", Status::kIncomplete},
        HeadCase{"NoEmptyLineYet", "GET / HTTP/1.1\r\nHost: x\r\n", Status::kIncomplete},
        // Complete.
        HeadCase{"NoBody", "GET / HTTP/1.1\r\n\r\nnext", Status::kComplete, 18, 0},
        HeadCase{"BareLineFeeds", "GET / HTTP/1.0\nA: b\n\n", Status::kComplete, 21, 0},
        HeadCase{"WithBody", "POST /c HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", Status::kComplete,
                 39, 4},
        HeadCase{"SameLengthTwice",
                 "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n",
                 Status::kComplete, 57, 4}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kivo::net
