/*
 * Checks the device's identity and its HTTP answers. The first tests call the functions for
 * friendly name, UDN, server text and stored descriptions directly; the later ones start a
 * RunningStack and compare what comes back over TCP, often byte for byte. Tests that touch
 * registry values hold a RegistryScope, which has to exist before the stack or the UDN code reads
 * the registry. The small parsers at the top take responses apart without using the server's own
 * code.
 */
#include "server/upnp/device_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "platform/registry.h"
#include "server/upnp/descriptions.h"
#include "tests/support/netns.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::upnp::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A generated UDN: a random (version 4, RFC 4122 variant) UUID, lower-case
// hexadecimal digits in the 8-4-4-4-12 form.
bool IsUdn(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // The version digit is at 14 and the variant digit at 19, where the two top bits must be 10,
    // hence 8, 9, a or b. In 0b8a3d2e-5c1f-4e7a-9d6b-3f2a1c0e9b8a they are 4 and 9.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Returns the raw registry bytes, including a closing NUL if one is stored, so callers can check
// the exact stored form.
std::string StoredUdn() {
    return platform::RegistryReadValue(platform::Hive::LocalMachine, kRegistryKey, kUdnValueName)
        .value_or("(none)");
}

// The SERVER header every answer of the stack carries.
std::string ExpectedServerText() {
    utsname names{};
    // The release is read from the running kernel, so the expected header fits whatever machine
    // runs the tests.
    EXPECT_EQ(uname(&names), 0);
    return std::string("Linux/") + names.release + " UPnP/1.0 Kivo/" + KIVO_PROJECT_VERSION;
}

// The text between `open` and `close` in `text`, or "(none)".
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    size_t start = text.find(open);
    if (start == std::string::npos) {
        return "(none)";
    }
    start += open.size();
    // The search for the closing text starts behind the opening one, so an earlier match does not
    // count: with "Content-Length: " and a line end as markers the result is just the number.
    size_t end = text.find(close, start);
    return end == std::string::npos ? "(none)" : text.substr(start, end - start);
}

std::string HostName() {
    // One byte less than the buffer is offered, so the last one stays zero and ends even a name
    // that was cut.
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// Undoes the chunked framing of a body.
std::string Dechunk(std::string_view body) {
    std::string out;
    for (;;) {
        size_t line = body.find("\r\n");
        if (line == std::string_view::npos) {
            return out;
        }
        // Chunk sizes are hexadecimal. A body of 5, CRLF, hello, CRLF gives size 5 with line at 1;
        // the data starts at line + 2 = 3, and 1 + 2 + 5 + 2 = 10 characters are dropped to reach
        // the next size line.
        size_t size = std::stoul(std::string(body.substr(0, line)), nullptr, 16);
        if (size == 0) {
            return out;
        }
        out.append(body.substr(line + 2, size));
        body.remove_prefix(line + 2 + size + 2);
    }
}

std::string Body(const std::string& response) {
    // Header and body are parted by the first blank line; the four characters of the mark are
    // skipped. A response without it yields an empty body.
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(FriendlyName, IsPrefixAndHostName) {
    EXPECT_EQ(MakeFriendlyName("Kivo Media Server"), "Kivo Media Server (" + HostName() + ")");
}

TEST(FriendlyName, StaysWithinItsBuffer) {
    // The size counts a closing NUL, so 10 leaves nine characters and 7 leaves six. Both cuts fall
    // before the host name, which keeps the expected texts the same on every machine. A size of 0
    // gives an empty name.
    EXPECT_EQ(MakeFriendlyName("Kivo Media Server", 10), "Kivo Medi");
    EXPECT_EQ(MakeFriendlyName("Kivo", 7), "Kivo (");
    EXPECT_EQ(MakeFriendlyName("Kivo", 0), "");
}

TEST(Udn, IsCreatedOnceAndKeptAcrossStarts) {
    RegistryScope registry;
    std::string first = LoadOrCreateUdn();
    EXPECT_TRUE(IsUdn(first)) << first;
    // The value is stored with its closing NUL. It is built as a one-character string because
    // appending the literal "\0" would add nothing.
    EXPECT_EQ(StoredUdn(), first + std::string(1, '\0'));
    EXPECT_EQ(LoadOrCreateUdn(), first);
    EXPECT_EQ(LoadOrCreateUdn(), first);
}

// Whatever an earlier version or a damaged file left, the device ends up
// with a standard UUID, replaced once and then kept; a stored UUID is never
// replaced, whatever the case of its digits.
TEST(Udn, StoredValueOfAnotherFormIsReplacedOnceThenKept) {
    struct Case {
        const char* label;
        std::optional<std::string> stored;  // none: no value at all
        bool kept;
    };
    // The replaced values each break one part of the form: the UUID cut short has 35 characters,
    // the one ending in g has the right length but a wrong digit, and the one without dashes has
    // 32. The closing NUL may be there or not; it does not decide whether a value is kept.
    const Case cases[] = {
        {"no value", std::nullopt, false},
        {"19 letters of earlier versions", std::string("BCDEFGHJKLMNPQRSTVW") + '\0', false},
        {"19 letters without NUL", std::string("BCDEFGHJKLMNPQRSTVW"), false},
        {"empty", std::string(1, '\0'), false},
        {"UUID cut short", std::string("0b8a3d2e-5c1f-4e7a-9d6b-3f2a1c0e9b8") + '\0', false},
        {"UUID with a letter beyond f", std::string("0b8a3d2e-5c1f-4e7a-9d6b-3f2a1c0e9b8g") + '\0',
         false},
        {"UUID without dashes", std::string("0b8a3d2e5c1f4e7a9d6b3f2a1c0e9b8a") + '\0', false},
        {"stored UUID", std::string("0b8a3d2e-5c1f-4e7a-9d6b-3f2a1c0e9b8a") + '\0', true},
        {"stored UUID in capitals", std::string("0B8A3D2E-5C1F-4E7A-9D6B-3F2A1C0E9B8A") + '\0',
         true},
        {"stored UUID without NUL", std::string("0b8a3d2e-5c1f-4e7a-9d6b-3f2a1c0e9b8a"), true},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case runs in a registry scope of its own.
        RegistryScope registry;
        if (c.stored) {
            ASSERT_TRUE(platform::RegistryWriteValue(platform::Hive::LocalMachine, kRegistryKey,
                                                     kUdnValueName, *c.stored))
                << c.label;
        }
        const std::string udn = LoadOrCreateUdn();
        if (c.kept) {
            // The first 36 characters are the UUID without a closing NUL. Capitals must come back
            // as they were stored.
            EXPECT_EQ(udn, c.stored->substr(0, 36)) << c.label;
            // Compares the raw bytes, so even adding a missing NUL to a value that is kept would
            // count as a rewrite.
            EXPECT_EQ(StoredUdn(), *c.stored) << c.label << ": rewritten";
        } else {
            EXPECT_TRUE(IsUdn(udn)) << c.label << ": " << udn;
            EXPECT_EQ(StoredUdn(), udn + std::string(1, '\0')) << c.label;
        }
        // The second call must find what the first one left, whether that was kept or newly made.
        EXPECT_EQ(LoadOrCreateUdn(), udn) << c.label << ": not kept";
    }
}

TEST(Udn, EveryNewOneDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string udn = NewRandomUuid();
        EXPECT_TRUE(IsUdn(udn)) << udn;
        // insert reports false in second when the value is already in the set, which is how a
        // repeat among the 100 shows.
        EXPECT_TRUE(seen.insert(udn).second) << udn;
    }
}

TEST(ServerHeader, NamesTheSystemReleaseAndTheProductVersion) {
    EXPECT_EQ(ServerText(), ExpectedServerText());
    // Fixed inputs pin the exact format, apart from the release and version of this build.
    EXPECT_EQ(FormatServerText("6.1.0-18-amd64", "2.0"), "Linux/6.1.0-18-amd64 UPnP/1.0 Kivo/2.0");
}

TEST(Descriptions, StoredResponsesCarryTheirXmlLength) {
    for (std::string_view stored :
         {ContentDirectoryScpdResponse(), ConnectionManagerScpdResponse()}) {
        size_t end = stored.find("\r\n\r\n");
        ASSERT_NE(end, std::string_view::npos);
        // Keeps the line end of the last header line, so that Between finds its closing mark even
        // if Content-Length comes last.
        std::string header(stored.substr(0, end + 2));
        // The XML begins four characters behind end, after the blank line, so its length is the
        // total less end and 4.
        EXPECT_EQ(std::stoul(Between(header, "Content-Length: ", "\r\n")), stored.size() - end - 4);
        // The two spaces in the status line and after CONTENT-TYPE are part of the expected bytes.
        EXPECT_THAT(std::string(stored),
                    StartsWith("HTTP/1.1 200  OK\r\nCONTENT-TYPE:  text/xml; charset=\"utf-8\"\r\n"
                               "Server: " +
                               ExpectedServerText() + "\r\n"));
    }
    // The size from the XML declaration to the end. ServiceDescriptionsAreTheStoredResponses
    // expects the same 5116 and 3395, so a change to either description has to be carried into
    // both tests.
    EXPECT_EQ(ContentDirectoryScpdResponse().size() - ContentDirectoryScpdResponse().find("<?xml"),
              5116u);
    EXPECT_THAT(std::string(ContentDirectoryScpdResponse()),
                HasSubstr("<action><name>Search</name><argumentList><argument><name>ContainerID"));
    EXPECT_THAT(std::string(ContentDirectoryScpdResponse()),
                HasSubstr("<name>A_ARG_TYPE_SearchCriteria</name><dataType>string</dataType>"));
    // Both moderated variables of the content directory are evented.
    for (const char* name :
         {"SystemUpdateID</name><dataType>ui4", "ContainerUpdateIDs</name><dataType>string"}) {
        EXPECT_THAT(std::string(ContentDirectoryScpdResponse()),
                    HasSubstr(std::string("<stateVariable sendEvents=\"yes\"><name>") + name))
            << name;
    }
    EXPECT_EQ(
        ConnectionManagerScpdResponse().size() - ConnectionManagerScpdResponse().find("<?xml"),
        3395u);
}

// Relative URLs: a control point that resolves them against the description
// URL and one that simply puts the description URL in front both reach them.
TEST(Descriptions, IconListNamesEveryIconByARelativeUrl) {
    // The order of the icons is part of the check. The root description tests reuse BuildIconList
    // for their expected text, so this literal is what pins its content.
    EXPECT_EQ(BuildIconList(),
              "<icon><mimetype>image/png</mimetype><width>120</width><height>120</height>"
              "<depth>24</depth><url>IconItems/icon-120.png</url></icon>"
              "<icon><mimetype>image/png</mimetype><width>48</width><height>48</height>"
              "<depth>24</depth><url>IconItems/icon-48.png</url></icon>"
              "<icon><mimetype>image/jpeg</mimetype><width>120</width><height>120</height>"
              "<depth>24</depth><url>IconItems/icon-120.jpg</url></icon>"
              "<icon><mimetype>image/jpeg</mimetype><width>48</width><height>48</height>"
              "<depth>24</depth><url>IconItems/icon-48.jpg</url></icon>"
              "<icon><mimetype>image/gif</mimetype><width>64</width><height>64</height>"
              "<depth>8</depth><url>IconItems/icon.gif</url></icon>");
}

TEST(ManufacturerUrl, ComesFromTheRegistryOrTheDefault) {
    RegistryScope registry;
    // Starts a new stack at each call, so a registry value written between two calls can take
    // effect. The HTTP/1.0 request gets an answer without chunk framing, which Between can search
    // as it is.
    auto describedUrl = [] {
        DeviceStackOptions options = FastOptions();
        // With the option empty, the URL has to come from the registry or the default.
        options.manufacturerUrl.clear();
        RunningStack device(options);
        std::string response = Exchange(device.port, "GET / HTTP/1.0\r\n\r\n");
        return Between(response, "<manufacturerURL>", "</manufacturerURL>");
    };
    EXPECT_EQ(describedUrl(), kDefaultManufacturerUrl);
    ASSERT_TRUE(platform::RegistryWriteValue(platform::Hive::LocalMachine, kRegistryKey,
                                             kManufacturerUrlValueName,
                                             std::string("http://a.example/?x=1&y=2") + '\0'));
    // The ampersand of the stored URL must be escaped in the XML.
    EXPECT_EQ(describedUrl(), "http://a.example/?x=1&amp;y=2");
}

class DeviceHttp : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the registry scope is there
    // before the stack starts and until after it is gone.
    RegistryScope registry;
    RunningStack device;
};

TEST_F(DeviceHttp, GetRootSendsTheDescriptionChunked) {
    // The connection stays open after an HTTP/1.1 answer, so the zero-size last chunk is given as
    // the text that ends it.
    std::string response =
        Exchange(device.port, "GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "\r\n0\r\n\r\n");
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\nCONTENT-TYPE:  text/xml; "
                                     "charset=\"utf-8\"\r\nServer: " +
                                     ExpectedServerText() +
                                     "\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n"));
    std::string xml = Dechunk(Body(response));
    // The friendly name, UDN and manufacturer URL are fixed test values and not those of the
    // machine or registry, which lets the whole document be compared. Element order and the
    // relative service URLs are pinned here too.
    EXPECT_EQ(
        xml,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC><INMPR03>1.0</INMPR03>"
        "<iconList>" +
            BuildIconList() +
            "</iconList>"
            "<friendlyName>Kivo Media Server "
            "(testhost)</friendlyName><manufacturer>Kivo</manufacturer>"
            "<manufacturerURL>http://maker.example/</manufacturerURL>"
            "<modelDescription>UPnP/AV 1.0 Compliant Media Server</modelDescription>"
            "<modelName>Kivo Media Server (Win32)</modelName><modelNumber "
            "/><serialNumber>0000001</serialNumber>"
            "<UDN>uuid:BCDEFGHJKLMNPQRSTVW</UDN><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
            "<SCPDURL>MediaServer_ContentDirectory/scpd.xml</SCPDURL>"
            "<controlURL>MediaServer_ContentDirectory/control</controlURL>"
            "<eventSubURL>MediaServer_ContentDirectory/event</eventSubURL></service>"
            "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
            "<SCPDURL>MediaServer_ConnectionManager/scpd.xml</SCPDURL>"
            "<controlURL>MediaServer_ConnectionManager/control</controlURL>"
            "<eventSubURL>MediaServer_ConnectionManager/event</eventSubURL></service>"
            "</serviceList></device></root>");
}

TEST(DeviceWithoutAddress, ListsItsIconsOnceAnAddressAppears) {
    // Started before the network has an address: the icon URLs are relative
    // to the description, so they hold on whatever address comes up later.
    RegistryScope registry;
    // With kv0 down the stack finds no address when it starts; loopback does not count as one.
    ASSERT_TRUE(kivo::test::RunIp("link set kv0 down"));
    auto device = std::make_unique<RunningStack>();
    // The link is brought up again before any check on the device can end the test early, since
    // later tests in this process need kv0.
    const bool up = kivo::test::RunIp("link set kv0 up");
    ASSERT_TRUE(up);
    // No address monitor runs in this test, so the stack's list stays empty although kv0 is up
    // again.
    EXPECT_TRUE(device->stack->localAddresses.empty());
    // Asks at the address that came up after the start, which the stack was never told about.
    std::string response = Exchange(device->port, "GET / HTTP/1.0\r\n\r\n", "",
                                    std::chrono::seconds(5), kivo::test::kTestAddress);
    EXPECT_THAT(Body(response), HasSubstr("<iconList>" + BuildIconList() + "</iconList>"));
    EXPECT_THAT(BuildIconList(), HasSubstr("<url>IconItems/icon.gif</url>"));
}

TEST_F(DeviceHttp, Http10GetOfRootIsUnframedAndCloses) {
    // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body.
    std::string response = Exchange(device.port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(response, Not(HasSubstr("Transfer-Encoding")));
    EXPECT_THAT(Body(response), StartsWith("<?xml"));
    EXPECT_THAT(Body(response), testing::EndsWith("</root>"));
}

TEST_F(DeviceHttp, ServiceDescriptionsAreTheStoredResponses) {
    struct Case {
        const char* target;
        std::string_view stored;
        size_t xmlLength;
    };
    for (const Case& c :
         {Case{"/MediaServer_ContentDirectory/scpd.xml", ContentDirectoryScpdResponse(), 5116},
          Case{"/MediaServer_ConnectionManager/scpd.xml", ConnectionManagerScpdResponse(), 3395}}) {
        // Connection: close lets the answer be read to its end without a mark to wait for.
        std::string response = Exchange(
            device.port, std::string("GET ") + c.target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        // Compares header and body together: what goes over the wire is the stored text,
        // unchanged.
        EXPECT_EQ(response, c.stored) << c.target;
        EXPECT_EQ(Body(response).size(), c.xmlLength) << c.target;
        EXPECT_THAT(response, HasSubstr("Content-Length: " + std::to_string(c.xmlLength) + "\r\n"));
    }
}

TEST_F(DeviceHttp, HeadSendsTheHeaderAndNoBody) {
    for (const char* target : {"/", "/MediaServer_ContentDirectory/scpd.xml",
                               "/MediaServer_ConnectionManager/scpd.xml"}) {
        std::string response = Exchange(
            device.port, std::string("HEAD ") + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        // The status line has a single space for all three targets, while a GET of the two service
        // descriptions answers with two. A HEAD answer is therefore not the stored header sent
        // without its body.
        EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\nCONTENT-TYPE:  text/xml; "
                                         "charset=\"utf-8\"\r\nServer: " +
                                         ExpectedServerText() + "\r\n"))
            << target;
        EXPECT_EQ(Body(response), "") << target;
    }
}

TEST_F(DeviceHttp, FixedErrorAnswers) {
    const std::string notFound = "HTTP/1.1 404 File Not Found\r\nServer: " + ExpectedServerText() +
                                 "\r\nContent-Length: 0\r\n\r\n";
    // Answers below /web carry no Server line, unlike the other errors. /webcam gets this form as
    // well, so the match is on the leading characters and not on a whole path segment.
    const std::string webNotFound = "HTTP/1.1 404 File Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nServer: " + ExpectedServerText() +
                                   "\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* requestLine;
        // A reference to one of the strings above, which therefore have to outlive the table.
        const std::string& answer;
    };
    // An unknown path gives 404 for GET, HEAD and POST, and so does a POST to a description that
    // GET can read. Other methods give 400 even for the existing root path. Method names are
    // case-sensitive, so get and Head count as unknown.
    const Case cases[] = {
        {"GET /web HTTP/1.1", webNotFound},
        {"GET /webcam HTTP/1.1", webNotFound},
        {"POST /web/x HTTP/1.1", webNotFound},
        {"GET /other.xml HTTP/1.1", notFound},
        {"GET /MediaServer_ContentDirectory/scpd.xm HTTP/1.1", notFound},
        {"HEAD /nothing HTTP/1.1", notFound},
        {"POST /MediaServer_ContentDirectory/scpd.xml HTTP/1.1", notFound},
        {"get / HTTP/1.1", badRequest},
        {"Head / HTTP/1.1", badRequest},
        {"PUT / HTTP/1.1", badRequest},
        {"DELETE / HTTP/1.1", badRequest},
        {"OPTIONS * HTTP/1.1", badRequest},
    };
    for (const Case& c : cases) {
        std::string response =
            Exchange(device.port, std::string(c.requestLine) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(response, c.answer) << c.requestLine;
    }
}

TEST_F(DeviceHttp, RequestsOnOneConnectionAreAnsweredInOrder) {
    net::test::TcpClient client(device.port);
    // Both requests go out in one send, so the second is already waiting while the first is being
    // answered.
    ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\n\r\nPUT / HTTP/1.1\r\n\r\n"));
    std::string both = client.ReadUntilText("400 Bad Request");
    // If the 404 were missing, find would return npos, the largest value, and the comparison would
    // fail as it should.
    EXPECT_LT(both.find("404 File Not Found"), both.find("400 Bad Request"));
}

}  // namespace
}  // namespace kivo::upnp::test
