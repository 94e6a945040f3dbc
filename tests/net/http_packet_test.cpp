/*
 * Feeds literal header text to ParseHttpPacket and FindHeaderEnd and checks the parsed parts, the
 * refusal of malformed text and the offset at which the header ends. Refused input gives a result
 * that tests false, so the tests assert the packet before they look inside it.
 */
#include "server/net/http_packet.h"

#include <gtest/gtest.h>

namespace kivo::net {
namespace {

TEST(HttpPacketTest, ParsesARequestWithTrimmedFields) {
    auto packet = ParseHttpPacket(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN:  \"ssdp:discover\" \r\n"
        "MX:3\r\nST: ssdp:all\r\nX-Odd: a:b:c\r\n\r\n");
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->isRequest);
    EXPECT_EQ(packet->method, "M-SEARCH");
    EXPECT_EQ(packet->target, "*");
    EXPECT_EQ(packet->version, "1.1");
    ASSERT_EQ(packet->fields.size(), 5u);
    // Field lookup ignores case, so man finds MAN. The blanks around the value are gone, but its
    // quotes are part of it and stay.
    EXPECT_EQ(*packet->GetField("man"), "\"ssdp:discover\"");
    EXPECT_EQ(*packet->GetField("MX"), "3");
    EXPECT_EQ(*packet->GetField("x-odd"), "a:b:c");  // split at the first ":"
    EXPECT_EQ(packet->GetField("MISSING"), nullptr);
    EXPECT_FALSE(packet->IsHttp10());
}

TEST(HttpPacketTest, ParsesAResponseLine) {
    auto packet = ParseHttpPacket("HTTP/1.1 200  OK\r\nCONTENT-TYPE:  text/xml\r\n\r\n");
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->isRequest);
    EXPECT_EQ(packet->statusCode, 200);
    // Only one blank separates the code from the text, so the second one is kept here, unlike the
    // leading blanks of a field value.
    EXPECT_EQ(packet->statusText, " OK");
    EXPECT_EQ(*packet->GetField("Content-Type"), "text/xml");
}

TEST(HttpPacketTest, AcceptsBareLineFeedsAndFoldedValues) {
    auto packet = ParseHttpPacket("GET /a HTTP/1.0\nX: one\n  two\n\n");
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet->GetField("X"), "one two");
    EXPECT_TRUE(packet->IsHttp10());
}

// A bare CR is no line end: a value holding one would end the line of any
// request or header written from it (a GENA callback path, say).
TEST(HttpPacketTest, ABareCarriageReturnIsReadAsABlank) {
    auto packet = ParseHttpPacket("GET / HTTP/1.1\r\nX: a\rInjected: b\r\nY:\rc\r\n\r\n");
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->fields.size(), 2u);
    EXPECT_EQ(*packet->GetField("X"), "a Injected: b");
    EXPECT_EQ(*packet->GetField("Y"), "c");
    // In the request line a bare CR gets the whole packet refused, instead of leaving a target cut
    // down to /a.
    EXPECT_FALSE(ParseHttpPacket("GET /a\rb HTTP/1.1\r\n\r\n"));
}

TEST(HttpPacketTest, RefusesMalformedHeaders) {
    const char* bad[] = {
        "",
        "\r\n\r\n",
        "GET\r\n\r\n",
        "GET /\r\n\r\n",
        "GET / FTP/1.0\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\n\r\n",
        "GET / HTTP/1.1\r\nno colon\r\n\r\n",
        "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
        "GET / HTTP/1.1\r\n folded first\r\n\r\n",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(ParseHttpPacket(text)) << text;
    }
}

TEST(HttpPacketTest, FindsTheEndOfTheHeader) {
    // The result is the offset of the first body byte: 14 for the request line, 2 for its CRLF, 4
    // for the field and 4 for the two closing CRLFs make 24. Zero means the blank line has not
    // arrived yet.
    EXPECT_EQ(FindHeaderEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
    EXPECT_EQ(FindHeaderEnd("GET / HTTP/1.1\nA: b\n\nbody"), 21u);
    EXPECT_EQ(FindHeaderEnd("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
}

}  // namespace
}  // namespace kivo::net
