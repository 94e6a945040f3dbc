#include "server/upnp/device_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/registry.h"
#include "server/upnp/descriptions.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::upnp::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// 19 letters from B to Z, the form of a generated UDN.
bool IsUdn(const std::string& text) {
    return text.size() == 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'B' && c <= 'Z'; });
}

// The text between `open` and `close` in `text`, or "(none)".
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    size_t start = text.find(open);
    if (start == std::string::npos) {
        return "(none)";
    }
    start += open.size();
    size_t end = text.find(close, start);
    return end == std::string::npos ? "(none)" : text.substr(start, end - start);
}

std::string HostName() {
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
        size_t size = std::stoul(std::string(body.substr(0, line)), nullptr, 16);
        if (size == 0) {
            return out;
        }
        out.append(body.substr(line + 2, size));
        body.remove_prefix(line + 2 + size + 2);
    }
}

std::string Body(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(FriendlyName, IsPrefixAndHostName) {
    EXPECT_EQ(MakeFriendlyName("Kivo Media Server"), "Kivo Media Server (" + HostName() + ")");
}

TEST(FriendlyName, StaysWithinItsBuffer) {
    EXPECT_EQ(MakeFriendlyName("Kivo Media Server", 10), "Kivo Medi");
    EXPECT_EQ(MakeFriendlyName("Kivo", 7), "Kivo (");
    EXPECT_EQ(MakeFriendlyName("Kivo", 0), "");
}

TEST(Udn, IsCreatedOnceAndKeptAcrossStarts) {
    RegistryScope registry;
    std::string first = LoadOrCreateUdn();
    EXPECT_TRUE(IsUdn(first)) << first;
    auto stored =
        platform::RegistryReadValue(platform::Hive::LocalMachine, kRegistryKey, kUdnValueName);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, first + std::string(1, '\0'));
    EXPECT_EQ(LoadOrCreateUdn(), first);
}

TEST(Udn, MissingOrMisSizedValueIsReplaced) {
    RegistryScope registry;
    std::string first = LoadOrCreateUdn();
    ASSERT_TRUE(
        platform::RegistryDeleteValue(platform::Hive::LocalMachine, kRegistryKey, kUdnValueName));
    std::string second = LoadOrCreateUdn();
    EXPECT_EQ(second.size(), kUdnLength);
    EXPECT_EQ(LoadOrCreateUdn(), second);
    ASSERT_TRUE(platform::RegistryWriteValue(platform::Hive::LocalMachine, kRegistryKey,
                                             kUdnValueName, "BCDEFGHJKLMNPQRSTVW"));  // no NUL
    std::string third = LoadOrCreateUdn();
    EXPECT_TRUE(IsUdn(third)) << third;
    EXPECT_EQ(platform::RegistryReadValue(platform::Hive::LocalMachine, kRegistryKey, kUdnValueName)
                  ->size(),
              20u);
}

TEST(Descriptions, StoredResponsesCarryTheirXmlLength) {
    for (std::string_view stored :
         {ContentDirectoryScpdResponse(), ConnectionManagerScpdResponse()}) {
        size_t end = stored.find("\r\n\r\n");
        ASSERT_NE(end, std::string_view::npos);
        std::string header(stored.substr(0, end + 2));
        EXPECT_EQ(std::stoul(Between(header, "Content-Length: ", "\r\n")), stored.size() - end - 4);
        EXPECT_THAT(std::string(stored),
                    StartsWith("HTTP/1.1 200  OK\r\nCONTENT-TYPE:  text/xml\r\n"
                               "Server: WINDOWS, UPnP/1.0, Kivo DeviceKit/1.0.1423\r\n"));
    }
    EXPECT_EQ(ContentDirectoryScpdResponse().size() - ContentDirectoryScpdResponse().find("<?xml"),
              3495u);
    EXPECT_EQ(
        ConnectionManagerScpdResponse().size() - ConnectionManagerScpdResponse().find("<?xml"),
        3395u);
}

TEST(Descriptions, IconListHasOneEntryPerAddress) {
    std::vector<uint32_t> addresses{htonl(0x0A4D0001), htonl(0x0A4E0001)};
    EXPECT_EQ(
        BuildIconList(51234, addresses),
        "<icon><mimetype>image/gif</mimetype><width>64</width><height>64</height><depth>8</depth>"
        "<url>http://10.77.0.1:51234/IconItems/icon.gif</url></icon>"
        "<icon><mimetype>image/gif</mimetype><width>64</width><height>64</height><depth>8</depth>"
        "<url>http://10.78.0.1:51234/IconItems/icon.gif</url></icon>");
}

TEST(ManufacturerUrl, ComesFromTheRegistryOrTheDefault) {
    RegistryScope registry;
    auto describedUrl = [] {
        DeviceStackOptions options = FastOptions();
        options.manufacturerUrl.clear();
        RunningStack device(options);
        std::string response = Exchange(device.port, "GET / HTTP/1.0\r\n\r\n");
        return Between(response, "<manufacturerURL>", "</manufacturerURL>");
    };
    EXPECT_EQ(describedUrl(), kDefaultManufacturerUrl);
    ASSERT_TRUE(platform::RegistryWriteValue(platform::Hive::LocalMachine, kRegistryKey,
                                             kManufacturerUrlValueName,
                                             std::string("http://a.example/?x=1&y=2") + '\0'));
    EXPECT_EQ(describedUrl(), "http://a.example/?x=1&amp;y=2");
}

class DeviceHttp : public ::testing::Test {
  protected:
    RegistryScope registry;
    RunningStack device;
};

TEST_F(DeviceHttp, GetRootSendsTheDescriptionChunked) {
    std::string response =
        Exchange(device.port, "GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n", "\r\n0\r\n\r\n");
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\nCONTENT-TYPE:  text/xml\r\nServer: "
                                     "WINDOWS, UPnP/1.0, Kivo DeviceKit/1.0.1423\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n"));
    std::string xml = Dechunk(Body(response));
    std::string port = std::to_string(device.port);
    EXPECT_EQ(
        xml,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><INMPR03>1.0</INMPR03>"
        "<iconList><icon><mimetype>image/gif</mimetype><width>64</width><height>64</height>"
        "<depth>8</depth><url>http://10.77.0.1:" +
            port +
            "/IconItems/icon.gif</url></icon></iconList>"
            "<friendlyName>Kivo Media Server "
            "(testhost)</friendlyName><manufacturer>Kivo</manufacturer>"
            "<manufacturerURL>http://maker.example/</manufacturerURL>"
            "<modelDescription>UPnP/AV 1.0 Compliant Media Server</modelDescription>"
            "<modelName>Kivo Media Server (Win32)</modelName><modelNumber "
            "/><serialNumber>0000001</serialNumber>"
            "<UDN>uuid:BCDEFGHJKLMNPQRSTVW</UDN><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:urn:schemas-upnp-org:service:ContentDirectory</"
            "serviceId>"
            "<SCPDURL>MediaServer_ContentDirectory/scpd.xml</SCPDURL>"
            "<controlURL>MediaServer_ContentDirectory/control</controlURL>"
            "<eventSubURL>MediaServer_ContentDirectory/event</eventSubURL></service>"
            "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:urn:schemas-upnp-org:service:ConnectionManager</"
            "serviceId>"
            "<SCPDURL>MediaServer_ConnectionManager/scpd.xml</SCPDURL>"
            "<controlURL>MediaServer_ConnectionManager/control</controlURL>"
            "<eventSubURL>MediaServer_ConnectionManager/event</eventSubURL></service>"
            "</serviceList></device></root>");
}

TEST_F(DeviceHttp, Http10GetOfRootIsUnframedAndCloses) {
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
         {Case{"/MediaServer_ContentDirectory/scpd.xml", ContentDirectoryScpdResponse(), 3495},
          Case{"/MediaServer_ConnectionManager/scpd.xml", ConnectionManagerScpdResponse(), 3395}}) {
        std::string response = Exchange(
            device.port, std::string("GET ") + c.target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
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
        EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\nCONTENT-TYPE:  text/xml\r\nServer: "
                                         "WINDOWS, UPnP/1.0, Kivo DeviceKit/1.0.1423\r\n"))
            << target;
        EXPECT_EQ(Body(response), "") << target;
    }
}

TEST_F(DeviceHttp, FixedErrorAnswers) {
    const std::string notFound =
        "HTTP/1.1 404 File Not Found\r\nServer: WINDOWS, UPnP/1.0, Kivo DeviceKit/1.0.1423\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string webNotFound = "HTTP/1.1 404 File Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nServer: WINDOWS, UPnP/1.0, Kivo DeviceKit/1.0.1423\r\n"
        "Content-Length: 0\r\n\r\n";
    struct Case {
        const char* requestLine;
        const std::string& answer;
    };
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
    ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\n\r\nPUT / HTTP/1.1\r\n\r\n"));
    std::string both = client.ReadUntilText("400 Bad Request");
    EXPECT_LT(both.find("404 File Not Found"), both.find("400 Bad Request"));
}

}  // namespace
}  // namespace kivo::upnp::test
