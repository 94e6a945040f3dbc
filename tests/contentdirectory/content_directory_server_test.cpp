// The content directory on a real device stack: curl and raw connections
// against the server inside the test's network namespace, a generated
// catalog, the network side brought up and down as the media server does.

#include "server/contentdirectory/content_directory_server.h"
#include "server/contentdirectory/dlna_delivery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/library/network_side.h"
#include "server/net/text_codec.h"
#include "server/upnp/device_stack.h"
#include "tests/net/net_test_util.h"
#include "tests/support/catalog_file.h"
#include "tests/support/curl.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/upnp/event_sink.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::contentdirectory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using upnp::test::TextBetween;

// Must stay even, since two albums and two artists get half each, and share no factor with the 17
// in FillCatalog. Several expectations spell the number out, such as "Song 40", the starting index
// 39 and the 40 matches in raw answers.
constexpr int kAudioItems = 40;

// The body of a chunked HTTP/1.1 answer, without its framing.
std::string Dechunk(const std::string& response) {
    size_t at = response.find("\r\n\r\n");
    // Without the blank line that ends the head there is no body; the empty string then fails the
    // searches the callers make in it.
    if (at == std::string::npos)
        return {};
    at += 4;
    std::string body;
    while (at < response.size()) {
        const size_t lineEnd = response.find("\r\n", at);
        if (lineEnd == std::string::npos)
            break;
        // The size line is hexadecimal: "1a" means 26 bytes. The next size line then starts at
        // lineEnd + 2 + 26 + 2, past the line break before the data and the one after it. Parsing
        // stops at the first character that is no hex digit.
        const size_t size = std::stoul(response.substr(at, lineEnd - at), nullptr, 16);
        // A chunk of size zero ends the body; whatever follows it is ignored.
        if (size == 0)
            break;
        // If the answer was cut off inside a chunk, substr returns what is there and the loop
        // ends, so the caller gets a partial body and not an exception.
        body += response.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return body;
}

// One object of a Result document.
struct DidlObject {
    std::string Element;  // "item" or "container"
    // An attribute or element the document does not have leaves its string empty, so these fields
    // cannot tell a missing value from an empty one.
    std::string Id, ParentId, RefId, Title, Creator;
    // The text of the res elements in document order, which the test with two addresses relies on.
    std::vector<std::string> Resources;
};

// xmlGetProp returns a copy the caller owns, or null if the attribute is missing. The text is
// copied before xmlFree releases it.
std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr)
        return {};
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// xmlNodeGetContent also returns an allocated copy, with entities already replaced, so "Artist
// &lt;A&gt;" reads as Artist <A>. Null becomes the empty string.
std::string Content(xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string text(value ? reinterpret_cast<const char*>(value) : "");
    xmlFree(value);
    return text;
}

// Parses the Result text (unescaped once) as DIDL-Lite; false if it is not
// well-formed.
bool ParseDidl(const std::string& document, std::vector<DidlObject>& objects) {
    // The flags forbid network access and keep libxml2 from printing its complaints; a malformed
    // document shows up only as the null result.
    xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "result.xml",
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return false;
    xmlNode* root = xmlDocGetRootElement(doc);
    // libxml2 keeps the namespace prefix apart from the name, so the comparisons here and below
    // use bare names: dc:title is just "title". A well-formed document with another root still has
    // its children collected, but the function returns false.
    const bool isDidl =
        root && std::string(reinterpret_cast<const char*>(root->name)) == "DIDL-Lite";
    for (xmlNode* node = root ? root->children : nullptr; node; node = node->next) {
        // Line breaks and indentation between elements are text nodes of their own and would
        // otherwise appear as objects.
        if (node->type != XML_ELEMENT_NODE)
            continue;
        DidlObject object;
        object.Element = reinterpret_cast<const char*>(node->name);
        object.Id = Attribute(node, "id");
        object.ParentId = Attribute(node, "parentID");
        object.RefId = Attribute(node, "refID");
        for (xmlNode* child = node->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE)
                continue;
            const std::string name = reinterpret_cast<const char*>(child->name);
            if (name == "title")
                object.Title = Content(child);
            else if (name == "creator")
                object.Creator = Content(child);
            else if (name == "res")
                object.Resources.push_back(Content(child));
        }
        objects.push_back(std::move(object));
    }
    // Safe to free at this point because the objects hold copies of their strings and no pointers
    // into the tree.
    xmlFreeDoc(doc);
    return isDidl;
}

struct SoapAnswer {
    int Status = 0;
    std::string Head;
    std::string Body;
    // Browse answers
    std::vector<DidlObject> Objects;
    bool ResultParses = false;
    // The three numbers stay at -1 unless the answer has a Result element, so a fault cannot pass
    // for an empty listing, which reports 0.
    long NumberReturned = -1;
    long TotalMatches = -1;
    long UpdateID = -1;
    int ErrorCode = 0;
    std::string ErrorDescription;
};

SoapAnswer ParseSoapAnswer(const std::string& response) {
    SoapAnswer answer;
    const size_t split = response.find("\r\n\r\n");
    answer.Head = response.substr(0, split);
    answer.Body = split == std::string::npos ? "" : response.substr(split + 4);
    // Skips the nine characters of "HTTP/1.1 " to reach the status code. An answer with any other
    // start leaves Status at 0 and fails the checks for 200 or 500.
    if (answer.Head.rfind("HTTP/1.1 ", 0) == 0)
        answer.Status = std::atoi(answer.Head.c_str() + 9);
    const std::string code = TextBetween(answer.Body, "<errorCode>", "</errorCode>");
    if (!code.empty())
        answer.ErrorCode = std::atoi(code.c_str());
    answer.ErrorDescription = TextBetween(answer.Body, "<errorDescription>", "</errorDescription>");
    if (answer.Body.find("<Result>") != std::string::npos) {
        // The DIDL-Lite document travels as escaped text inside the SOAP XML. One unescape turns
        // it back into markup; characters escaped within its own values stay escaped until libxml2
        // parses it.
        answer.ResultParses = ParseDidl(
            net::NetXmlUnescape(TextBetween(answer.Body, "<Result>", "</Result>")), answer.Objects);
        answer.NumberReturned =
            std::atol(TextBetween(answer.Body, "<NumberReturned>", "</NumberReturned>").c_str());
        answer.TotalMatches =
            std::atol(TextBetween(answer.Body, "<TotalMatches>", "</TotalMatches>").c_str());
        answer.UpdateID = std::atol(TextBetween(answer.Body, "<UpdateID>", "</UpdateID>").c_str());
    }
    return answer;
}

// Puts the arguments in as they are, so callers have to escape the values. That also lets a test
// send criteria or numbers exactly as it wrote them.
std::string Envelope(const std::string& action, const std::string& serviceType,
                     const std::string& arguments) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + serviceType + "\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
}

std::string BrowseBody(const std::string& id, const std::string& flag, const std::string& filter,
                       const std::string& start, const std::string& count,
                       const std::string& sort) {
    // Identifier, filter and sort criteria are escaped because they may contain quotes, angle
    // brackets or ampersands. Flag, index and count go in unchanged, which lets the fault cases
    // send "browsemetadata" or -1. An identifier that already contains &quot; is escaped a second
    // time, which is how the twice-escaped case reaches the server.
    return Envelope("Browse", upnp::kContentDirectoryServiceType,
                    "<ObjectID>" + net::NetXmlEscape(id) + "</ObjectID><BrowseFlag>" + flag +
                        "</BrowseFlag><Filter>" + net::NetXmlEscape(filter) +
                        "</Filter><StartingIndex>" + start + "</StartingIndex><RequestedCount>" +
                        count + "</RequestedCount><SortCriteria>" + net::NetXmlEscape(sort) +
                        "</SortCriteria>");
}

// The arguments of a Search; the criteria go as they are (the caller
// escapes what XML needs escaped).
std::string SearchBody(const std::string& container, const std::string& rawCriteria,
                       const std::string& start, const std::string& count,
                       const std::string& sort = "", const std::string& filter = "*") {
    return Envelope(
        "Search", upnp::kContentDirectoryServiceType,
        "<ContainerID>" + net::NetXmlEscape(container) + "</ContainerID><SearchCriteria>" +
            rawCriteria + "</SearchCriteria><Filter>" + net::NetXmlEscape(filter) +
            "</Filter><StartingIndex>" + start + "</StartingIndex><RequestedCount>" + count +
            "</RequestedCount><SortCriteria>" + net::NetXmlEscape(sort) + "</SortCriteria>");
}

// A raw HTTP/1.1 POST of a control request.
std::string ControlRequest(const std::string& service, const std::string& action,
                           const std::string& body) {
    // For ContentDirectory and Browse the SOAPACTION ends in ContentDirectory:1#Browse. The tests
    // that hold a request, half-close the connection or watch it end need the socket itself, so
    // they send this text through a TcpClient where the others use curl.
    const std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
    return "POST /MediaServer_" + service +
           "/control HTTP/1.1\r\nHOST: 10.77.0.1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"" +
           type + "#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Blocks the first resource request it sees until released, to hold a Browse
// in the middle of its answer.
class HoldingProducer : public ResourceProducer {
  public:
    // The first call after Arm reports that it has entered and sleeps until Release; calls made
    // while not armed return at once. The result is empty in either case, so the producer adds no
    // resource to the answer it delays.
    std::vector<ResourceDescription> MakeResources(const catalog::CatalogRow&,
                                                   std::span<const Ipv4Address>) const override {
        // A unique_lock, because the wait below has to give up the mutex; otherwise WaitEntered
        // and Release could not take it while the call is held.
        std::unique_lock lock(mutex_);
        if (!armed_)
            return {};
        // Cleared before the wait, so that the rows described after the held one pass straight
        // through.
        armed_ = false;
        entered_ = true;
        changed_.notify_all();
        // Has no time limit: the held call continues only after Release. The predicate is needed
        // because the same condition variable also announces entered_.
        changed_.wait(lock, [&] { return released_; });
        return {};
    }
    // Resets the three flags together, so a producer can be used for another hold. It has to run
    // before the request is sent, or the answer may go by without stopping.
    void Arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        entered_ = false;
        released_ = false;
    }
    // Returns false after five seconds if no call arrived, so a request that never reaches the
    // producer fails the test instead of hanging it.
    bool WaitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;  // guards the flags
    mutable std::condition_variable changed_;
    // These two are mutable because MakeResources is const and still writes them; released_ is
    // only read there.
    mutable bool armed_ = false;
    mutable bool entered_ = false;
    bool released_ = false;
};

// SetUp prepares the catalog but starts no server. Each test calls StartServer itself, so it can
// choose options or add a network address beforehand.
class ContentDirectoryServerTest : public testing::Test {
  protected:
    void SetUp() override {
        // The last argument replaces a value inherited from the environment. The variable stays
        // set until the network side is gone in TearDown.
        setenv("KIVO_REGISTRY_DIR", registryDir_.str().c_str(), 1);
        test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(dir_.str() + "/"));
        FillCatalog();
    }

    void TearDown() override {
        // The network side was given references to the store and the semaphore, so it goes before
        // either of them.
        side_.reset();
        unsetenv("KIVO_REGISTRY_DIR");
    }

    // Each row gets the genre Rock, a path of its own and a fixed date. Classes up to 3 store only
    // "0"; items store a longer text of line-separated fields.
    int32_t Insert(int32_t parent, const std::string& title, const std::string& creator,
                   const std::string& album, int32_t cls) {
        const std::string path = "/media/" + std::to_string(++files_) + ".mp3";
        return store_.InsertRow(
            parent, title, creator, "Rock", album, cls, false,
            cls <= 3 ? "0" : "0\n4801234\nmp3\n-1\n-1\n215\n320000\n-1\n-1\n44100\n2\n\n", path, 0,
            "2024-05-01 10:20:30");
    }

    void FillCatalog() {
        folder_ = Insert(13, "Music", "", "", catalog::kClassFolder);
        // Stays without rows, for the empty listing and for the container whose update id must not
        // move. The ampersand in its title needs escaping when container 13 is listed.
        emptyFolder_ = Insert(13, "Empty & Quiet", "", "", catalog::kClassFolder);
        // Since 17 and 40 share no factor, (i * 17) % 40 + 1 takes each value from 1 to 40 once: i
        // = 0, 1, 2, 3 gives 1, 18, 35, 12. Odd numbers go to Artist <A> and Album One, even ones
        // to Artist B and Album Two, 20 rows each.
        for (int i = 0; i < kAudioItems; ++i) {
            // Inserted out of title order; two artists, two albums.
            const int n = (i * 17) % kAudioItems + 1;
            char title[32];
            // Two digits, so that text order equals number order: "Song 09" sorts before "Song
            // 10".
            std::snprintf(title, sizeof title, "Song %02d", n);
            const int32_t key = Insert(folder_, title, n % 2 ? "Artist <A>" : "Artist B",
                                       n % 2 ? "Album One" : "Album Two", catalog::kClassAudio);
            if (n == 1)
                song01_ = key;
        }
        store_.SetChildCount(folder_, kAudioItems);
        RefreshContainerCounts(store_);
    }

    // Replaces any earlier network side with a new one on the same store. The device must exist
    // before its port can be asked for.
    void StartServer(library::NetworkSide::Options options = FastOptions()) {
        options.iconFolder = dir_.str() + "/";
        side_ = std::make_unique<library::NetworkSide>(std::move(options));
        side_->NetworkSideUp(store_, queryWorkerDone_);
        ASSERT_NE(side_->Server(), nullptr);
        ASSERT_NE(side_->Server()->Device(), nullptr);
        // Read again at each start, because Url and the raw clients build on port_ and a test may
        // bring up a second server.
        port_ = upnp::GetWebServerPort(*side_->Server()->Device());
    }

    // Short timer units and a short startup silence keep the tests quick. It is static because a
    // default argument of StartServer calls it, where no object is available.
    static library::NetworkSide::Options FastOptions() {
        library::NetworkSide::Options options;
        options.server.device.timerUnit = 100ms;
        options.server.device.startupSilence = 50ms;
        options.server.device.manufacturerUrl = "http://maker.example/";
        options.server.rescanTimerUnit = 20ms;
        return options;
    }

    std::string Url(const std::string& service, const char* address = test::kTestAddress) const {
        return std::string("http://") + address + ":" + std::to_string(port_) + "/MediaServer_" +
               service + "/control";
    }

    // The body goes through a file, so its quotes and angle brackets need no quoting on the
    // command line, and --data-binary sends it unchanged. The file name is the same for each call,
    // so calls must follow one another and not overlap.
    SoapAnswer Call(const std::string& service, const std::string& action, const std::string& body,
                    const char* address = test::kTestAddress) {
        const fs::path file = dir_.WriteFile("request.xml", body);
        const std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
        return ParseSoapAnswer(
            kivo::test::CurlAnswer("-H 'Content-Type: text/xml; charset=\"utf-8\"' "
                                   "-H 'SOAPACTION: \"" +
                                       type + "#" + action + "\"' --data-binary @" + file.string() +
                                       " " + Url(service, address),
                                   10s));
    }

    // The defaults ask for the children of a container from the start with all properties; a
    // requested count of 0 means no limit.
    SoapAnswer Browse(const std::string& id, const std::string& flag = "BrowseDirectChildren",
                      const std::string& filter = "*", const std::string& start = "0",
                      const std::string& count = "0", const std::string& sort = "",
                      const char* address = test::kTestAddress) {
        return Call("ContentDirectory", "Browse", BrowseBody(id, flag, filter, start, count, sort),
                    address);
    }

    test::TempDir registryDir_;
    test::TempDir dir_;
    // The store and the semaphore are declared before side_, so they outlive it even if TearDown
    // had not reset it.
    catalog::CatalogStore store_;
    platform::Semaphore queryWorkerDone_{0, 64};
    std::unique_ptr<library::NetworkSide> side_;
    uint16_t port_ = 0;
    int32_t folder_ = 0;
    int32_t emptyFolder_ = 0;
    int32_t song01_ = 0;
    int files_ = 0;
};

TEST_F(ContentDirectoryServerTest, SmallActionsAnswerTheirFixedValues) {
    StartServer();
    struct Case {
        std::string service, action, arguments, expected;
    };
    const Case cases[] = {
        {"ContentDirectory", "GetSortCapabilities", "",
         "<SortCaps>dc:title,dc:creator,upnp:album,upnp:genre</SortCaps>"},
        {"ContentDirectory", "GetSearchCapabilities", "",
         "<SearchCaps>dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:class,dc:date,"
         "res@size,res@duration,@id,@parentID,@refID,upnp:originalTrackNumber</SearchCaps>"},
        {"ContentDirectory", "GetSystemUpdateID", "", "<Id>0</Id>"},
        // Everything the server serves (dlna_delivery_test checks the list).
        {"ConnectionManager", "GetProtocolInfo", "",
         "<Source>" + ServedProtocolInfo() + "</Source><Sink></Sink>"},
        {"ConnectionManager", "GetCurrentConnectionIDs", "", "<ConnectionIDs></ConnectionIDs>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string type = "urn:schemas-upnp-org:service:" + c.service + ":1";
        const SoapAnswer answer = Call(c.service, c.action, Envelope(c.action, type, c.arguments));
        EXPECT_EQ(answer.Status, 200);
        // Matches the whole response element from opening to closing tag, so an extra, missing or
        // reordered output argument fails as well as a wrong value.
        EXPECT_NE(answer.Body.find("<u:" + c.action + "Response xmlns:u=\"" + type + "\">" +
                                   c.expected + "</u:" + c.action + "Response>"),
                  std::string::npos)
            << answer.Body;
    }
    // The server reports an empty list of connection ids, so even 0 names no connection and gets
    // the same fault as a negative or unused number.
    for (const char* id : {"0", "-5", "123456"}) {
        const SoapAnswer info =
            Call("ConnectionManager", "GetCurrentConnectionInfo",
                 Envelope("GetCurrentConnectionInfo", upnp::kConnectionManagerServiceType,
                          std::string("<ConnectionID>") + id + "</ConnectionID>"));
        EXPECT_EQ(info.Status, 500);
        EXPECT_EQ(info.ErrorCode, 706);
        EXPECT_EQ(info.ErrorDescription, "Specified connection does not exist.");
    }
}

TEST_F(ContentDirectoryServerTest, BrowseFaults) {
    StartServer();
    const std::string item = std::to_string(folder_) + "/" + std::to_string(song01_);
    struct Case {
        std::string id, flag, start;
        int code;
        std::string description;
    };
    // An identifier that cannot be parsed, does not fit (9999999999 exceeds the 32-bit maximum of
    // 2147483647) or finds no object gives 701. An existing item asked for its children gives 710,
    // through whichever path it is named. The flag is compared with regard to case, so
    // "browsemetadata" is a 402.
    const Case cases[] = {
        {"99999", "BrowseDirectChildren", "0", 701, "ObjectID does not exist."},
        {"99999", "BrowseMetadata", "0", 701, "ObjectID does not exist."},
        {"abc", "BrowseMetadata", "0", 701, "ObjectID does not exist."},
        {"13/\"open", "BrowseDirectChildren", "0", 701, "ObjectID does not exist."},
        {"9999999999", "BrowseMetadata", "0", 701, "ObjectID does not exist."},
        {"13/\"V\"", "BrowseDirectChildren", "0", 701, "ObjectID does not exist."},
        {"5/\"No such album\"", "BrowseDirectChildren", "0", 701, "ObjectID does not exist."},
        {item, "BrowseDirectChildren", "0", 710,
         "The specified ObjectID or ContainerID identifies an object that is not a container."},
        {"6/" + std::to_string(song01_), "BrowseDirectChildren", "0", 710,
         "The specified ObjectID or ContainerID identifies an object that is not a container."},
        {"5/\"Album One\"/" + std::to_string(song01_), "BrowseDirectChildren", "0", 710,
         "The specified ObjectID or ContainerID identifies an object that is not a container."},
        {"0", "browsemetadata", "0", 402,
         "Argument[BrowseFlag] contains a value that is not in AllowedValueList"},
        {"0", "BrowseMetadata", "-1", 402, "Argument[StartingIndex] illegal value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.flag);
        const SoapAnswer answer = Browse(c.id, c.flag, "*", c.start);
        EXPECT_EQ(answer.Status, 500);
        EXPECT_EQ(answer.ErrorCode, c.code);
        EXPECT_EQ(answer.ErrorDescription, c.description);
    }
}

TEST_F(ContentDirectoryServerTest, BrowseOfEveryContainerKindAndIdentifierForm) {
    StartServer();
    const std::string folder = std::to_string(folder_);
    const std::string song = std::to_string(song01_);
    // An empty firstId or firstTitle means that the value is not checked, not that it must be
    // empty.
    struct Case {
        std::string id, flag, start, count, sort, filter;
        long returned, total;
        std::string firstId, firstTitle;
    };
    // The starting index counts from zero: 25 begins at Song 26, and 39 with a count of 5 leaves
    // one row. An index past the end returns nothing but still reports the total of 40. Sorting by
    // -dc:creator puts Artist B ahead of Artist <A>, since "B" sorts after "<", and the second key
    // then picks Song 02.
    const Case cases[] = {
        // The root lists its containers.
        {"0", "BrowseDirectChildren", "0", "0", "", "*", 5, 5, "", ""},
        {"0", "BrowseMetadata", "0", "0", "", "*", 1, 1, "0", "Root"},
        // All audio in title order, paged.
        {"6", "BrowseDirectChildren", "25", "10", "", "*", 10, kAudioItems, "", "Song 26"},
        {"6", "BrowseDirectChildren", "0", "1", "-dc:title", "*", 1, kAudioItems, "", "Song 40"},
        {"6", "BrowseDirectChildren", "39", "5", "", "*", 1, kAudioItems, "", "Song 40"},
        {"6", "BrowseDirectChildren", "500", "5", "", "*", 0, kAudioItems, "", ""},
        {"6", "BrowseDirectChildren", "0", "1", "-dc:creator,+dc:title", "*", 1, kAudioItems, "",
         "Song 02"},
        {"1", "BrowseDirectChildren", "0", "3", "", "*", 3, kAudioItems, "", "Song 01"},
        {"9", "BrowseDirectChildren", "0", "0", "", "*", 0, 0, "", ""},
        // Groups and their members.
        {"5", "BrowseDirectChildren", "0", "0", "", "*", 2, 2, "5/\"Album One\"", "Album One"},
        {"7", "BrowseDirectChildren", "1", "1", "", "*", 1, 2, "7/\"Artist B\"", "Artist B"},
        {"5/\"Album One\"", "BrowseDirectChildren", "0", "2", "", "*", 2, kAudioItems / 2,
         "5/\"Album One\"/" + song, "Song 01"},
        {"5/\"Album One\"", "BrowseMetadata", "0", "0", "", "*", 1, 1, "5/\"Album One\"", ""},
        {"7/\"Artist <A>\"", "BrowseDirectChildren", "0", "1", "", "*", 1, kAudioItems / 2,
         "7/\"Artist <A>\"/" + song, "Song 01"},
        // Shared folders and a folder's items.
        {"13", "BrowseDirectChildren", "0", "0", "", "*", 2, 2, "", "Empty & Quiet"},
        {folder, "BrowseDirectChildren", "0", "2", "", "*", 2, kAudioItems, folder + "/" + song,
         "Song 01"},
        {folder, "BrowseMetadata", "0", "0", "", "*", 1, 1, folder, "Music"},
        // Item forms, metadata only.
        {"6/" + song, "BrowseMetadata", "0", "0", "", "*", 1, 1, "6/" + song, "Song 01"},
        {"5/\"Album One\"/" + song, "BrowseMetadata", "0", "0", "", "*", 1, 1,
         "5/\"Album One\"/" + song, "Song 01"},
        {song, "BrowseMetadata", "0", "0", "", "*", 1, 1, song, "Song 01"},
        // Escaped twice: still understood.
        {"7/&quot;Artist B&quot;", "BrowseMetadata", "0", "0", "", "*", 1, 1, "7/\"Artist B\"", ""},
        // The empty folder: an empty answer.
        {std::to_string(emptyFolder_), "BrowseDirectChildren", "0", "0", "", "*", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.flag + " " + c.start + "+" + c.count + " '" + c.sort + "'");
        const SoapAnswer answer = Browse(c.id, c.flag, c.filter, c.start, c.count, c.sort);
        ASSERT_EQ(answer.Status, 200) << answer.Body;
        EXPECT_TRUE(answer.ResultParses) << answer.Body;
        EXPECT_EQ(answer.NumberReturned, c.returned);
        EXPECT_EQ(answer.TotalMatches, c.total);
        // The catalog was filled before the server came up, and those inserts count as no change.
        EXPECT_EQ(answer.UpdateID, 0);
        // NumberReturned is compared with the objects actually parsed, so a wrong count in the
        // answer cannot hide behind a correct list.
        EXPECT_EQ(static_cast<long>(answer.Objects.size()), c.returned);
        // Includes the exact line breaks and spaces of the closing tags, so a change to the layout
        // of the envelope fails here too.
        EXPECT_NE(answer.Body.find("</u:BrowseResponse>\r\n   </s:Body>\r\n</s:Envelope>"),
                  std::string::npos);
        if (!answer.Objects.empty()) {
            if (!c.firstId.empty()) {
                EXPECT_EQ(answer.Objects[0].Id, c.firstId);
            }
            if (!c.firstTitle.empty()) {
                EXPECT_EQ(answer.Objects[0].Title, c.firstTitle);
            }
        }
    }
}

TEST_F(ContentDirectoryServerTest, SearchAnswersLikeBrowseThroughTheControlUrl) {
    StartServer();
    const std::string folder = std::to_string(folder_);
    // Artist B has the even songs, so index 2 skips Song 02 and Song 04 and the page holds 06, 08
    // and 10. The total stays at the 20 matches. The criteria say "artist b" in lower case and
    // must still match.
    const SoapAnswer artist =
        Call("ContentDirectory", "Search",
             SearchBody("0",
                        net::NetXmlEscape(R"(upnp:class derivedfrom "object.item.audioItem" and )"
                                          R"(dc:creator = "artist b")"),
                        "2", "3", "+dc:title"));
    EXPECT_EQ(artist.Status, 200);
    EXPECT_TRUE(artist.ResultParses) << artist.Body;
    EXPECT_EQ(artist.NumberReturned, 3);
    EXPECT_EQ(artist.TotalMatches, kAudioItems / 2);
    EXPECT_EQ(artist.UpdateID, 0);
    ASSERT_EQ(artist.Objects.size(), 3u);
    EXPECT_EQ(artist.Objects[0].Title, "Song 06");
    EXPECT_EQ(artist.Objects[2].Title, "Song 10");
    EXPECT_EQ(artist.Objects[0].Creator, "Artist B");
    // Search returns objects under their place in the folder tree: the parent is the real folder,
    // the id is a plain number without a category path, and there is no refID.
    EXPECT_EQ(artist.Objects[0].ParentId, folder);
    EXPECT_EQ(artist.Objects[0].RefId, "");
    EXPECT_EQ(artist.Objects[0].Id.find('/'), std::string::npos);
    ASSERT_EQ(artist.Objects[0].Resources.size(), 1u);
    EXPECT_NE(artist.Body.find("</u:SearchResponse>"), std::string::npos);

    // ">" unescaped in the criteria text, as XML allows; a folder's subtree.
    const SoapAnswer late = Call("ContentDirectory", "Search",
                                 SearchBody(folder, R"(dc:title > &quot;Song 38")", "0", "0"));
    // The comparison is on text, so titles after "Song 38" are Song 39 and Song 40. The first of
    // them is odd and therefore by Artist <A>.
    EXPECT_EQ(late.TotalMatches, 2);
    ASSERT_EQ(late.Objects.size(), 2u) << late.Body;
    EXPECT_EQ(late.Objects[1].Title, "Song 40");
    EXPECT_EQ(late.Objects[0].Creator, "Artist <A>");

    // Filter as Browse takes it.
    const SoapAnswer titles = Call(
        "ContentDirectory", "Search",
        SearchBody("6", net::NetXmlEscape(R"(dc:title = "song 01")"), "0", "0", "", "dc:title"));
    // With the filter dc:title the object still comes back, but without creator and resources.
    ASSERT_EQ(titles.Objects.size(), 1u) << titles.Body;
    EXPECT_EQ(titles.Objects[0].Creator, "");
    EXPECT_TRUE(titles.Objects[0].Resources.empty());

    struct Fault {
        std::string container, criteria;
        int code;
        std::string description;
    };
    // The criteria are escaped here where needed, because SearchBody sends them as they are. The
    // 708 cases are an operator without a value, a dangling "and" and a property not among the
    // search capabilities. Unlike Browse, which separates 701 from 710, Search answers 710 for an
    // unknown container and for an item alike.
    const Fault faults[] = {
        {"0", "dc:title contains", 708, "Unsupported or invalid search criteria"},
        {"0", net::NetXmlEscape(R"(dc:title = "a" and)"), 708,
         "Unsupported or invalid search criteria"},
        {"0", net::NetXmlEscape(R"(upnp:producer = "x")"), 708,
         "Unsupported or invalid search criteria"},
        {"99999", "*", 710, "No such container"},
        {folder + "/" + std::to_string(song01_), "*", 710, "No such container"},
        {std::to_string(song01_), "*", 710, "No such container"},
        {"5/\"No such album\"", "*", 710, "No such container"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.container + " " + f.criteria);
        const SoapAnswer answer =
            Call("ContentDirectory", "Search", SearchBody(f.container, f.criteria, "0", "0"));
        EXPECT_EQ(answer.Status, 500);
        EXPECT_EQ(answer.ErrorCode, f.code);
        EXPECT_EQ(answer.ErrorDescription, f.description);
    }
}

TEST_F(ContentDirectoryServerTest, FiltersChooseTheOptionalProperties) {
    StartServer();
    const SoapAnswer all = Browse("6", "BrowseDirectChildren", "*", "0", "1");
    ASSERT_EQ(all.Objects.size(), 1u);
    EXPECT_EQ(all.Objects[0].Creator, "Artist <A>");
    ASSERT_EQ(all.Objects[0].Resources.size(), 1u);
    // rfind with position 0 looks only at the start of the text, so this checks the prefix: the
    // address the request came in on, the server's port and the path of the items.
    EXPECT_EQ(all.Objects[0].Resources[0].rfind(std::string("http://") + test::kTestAddress + ":" +
                                                    std::to_string(port_) + "/HttpItems_",
                                                0),
              0u)
        << all.Objects[0].Resources[0];

    const SoapAnswer titles = Browse("6", "BrowseDirectChildren", "dc:title", "0", "1");
    ASSERT_EQ(titles.Objects.size(), 1u);
    EXPECT_EQ(titles.Objects[0].Title, "Song 01");
    EXPECT_EQ(titles.Objects[0].Creator, "");
    EXPECT_TRUE(titles.Objects[0].Resources.empty());

    // An empty filter asks for no optional property, so the resource is left out just as with
    // dc:title.
    const SoapAnswer empty = Browse("6", "BrowseDirectChildren", "", "0", "1");
    ASSERT_EQ(empty.Objects.size(), 1u);
    EXPECT_TRUE(empty.Objects[0].Resources.empty());
}

TEST_F(ContentDirectoryServerTest, TwoAddressesGiveTwoResourcesTheRequestsInterfaceFirst) {
    // Added before the start, so that the server finds both interfaces when it comes up.
    ASSERT_TRUE(test::AddVethAddress("kvb1", "10.78.0.1/24"));
    StartServer();
    // The same item is asked for through each address in turn, so a fixed order of resources would
    // fail one of the two rounds.
    for (const char* address : {test::kTestAddress, test::kSecondTestAddress}) {
        SCOPED_TRACE(address);
        const SoapAnswer answer =
            Browse(std::to_string(song01_), "BrowseMetadata", "*", "0", "0", "", address);
        ASSERT_EQ(answer.Objects.size(), 1u) << answer.Body;
        const std::vector<std::string>& res = answer.Objects[0].Resources;
        ASSERT_EQ(res.size(), 2u);
        EXPECT_EQ(res[0].rfind(std::string("http://") + address + ":", 0), 0u) << res[0];
        EXPECT_NE(res[0].substr(0, 20), res[1].substr(0, 20));
    }
    // The server goes first, so that the interface is not taken away while it is still in use.
    side_.reset();
    test::RemoveVeth("kvb1");
}

TEST_F(ContentDirectoryServerTest, TwoBrowseRequestsAreAnsweredInTheOrderReceived) {
    StartServer();
    auto holder = std::make_shared<HoldingProducer>();
    ASSERT_TRUE(side_->Server()->RegisterProducer(holder));
    // Armed after registration and before the request, so the first row described for this request
    // is the one that stops.
    holder->Arm();
    net::test::TcpClient first(port_, test::kTestAddress);
    ASSERT_TRUE(first.Send(ControlRequest(
        "ContentDirectory", "Browse", BrowseBody("6", "BrowseDirectChildren", "*", "0", "0", ""))));
    // From here on the first answer is known to be under way, which makes the order of the two
    // requests certain.
    ASSERT_TRUE(holder->WaitEntered());
    // Connected only now: a connection without a request is closed after the
    // idle time, and reaching the hold may take longer on a loaded machine.
    net::test::TcpClient second(port_, test::kTestAddress);
    ASSERT_TRUE(second.Send(ControlRequest("ContentDirectory", "Browse",
                                           BrowseBody("0", "BrowseMetadata", "*", "0", "0", ""))));
    // The second waits while the first is held in the middle of its answer.
    EXPECT_EQ(second.ReadUntilText("HTTP/1.1", 300ms), "");
    holder->Release();
    const std::string firstAnswer = Dechunk(first.ReadUntilText("</s:Envelope>"));
    const std::string secondAnswer = Dechunk(second.ReadUntilText("</s:Envelope>"));
    // The totals tell the answers apart: 40 belongs to the listing of container 6, 1 to the
    // metadata of the root. Each has to arrive on the connection that asked for it.
    EXPECT_NE(firstAnswer.find("<TotalMatches>40</TotalMatches>"), std::string::npos);
    EXPECT_NE(secondAnswer.find("<TotalMatches>1</TotalMatches>"), std::string::npos);
}

TEST_F(ContentDirectoryServerTest, StopWaitsForTheBrowseInHandToBeAnswered) {
    StartServer();
    auto holder = std::make_shared<HoldingProducer>();
    ASSERT_TRUE(side_->Server()->RegisterProducer(holder));
    holder->Arm();
    net::test::TcpClient client(port_, test::kTestAddress);
    ASSERT_TRUE(client.Send(ControlRequest(
        "ContentDirectory", "Browse", BrowseBody("6", "BrowseDirectChildren", "*", "0", "0", ""))));
    ASSERT_TRUE(holder->WaitEntered());

    std::promise<void> down;
    std::future<void> downDone = down.get_future();
    // NetworkSideDown is expected to block while the Browse is held, so it runs on its own thread
    // and leaves this one free to release the producer.
    std::thread stopper([&] {
        side_->NetworkSideDown();
        down.set_value();
    });
    // A timeout is the wanted result: the shutdown has not finished while the answer is still
    // held.
    EXPECT_EQ(downDone.wait_for(300ms), std::future_status::timeout);
    // Has to come before the join, since the stopper waits for the Browse and the Browse waits for
    // this.
    holder->Release();
    const std::string answer = Dechunk(client.ReadUntilText("</s:Envelope>"));
    stopper.join();
    // All 40 rows and the closing envelope must arrive although the shutdown began in the middle
    // of the answer.
    EXPECT_NE(answer.find("<NumberReturned>40</NumberReturned>"), std::string::npos);
    EXPECT_NE(answer.find("</u:BrowseResponse>\r\n   </s:Body>\r\n</s:Envelope>"),
              std::string::npos);
    EXPECT_EQ(side_->Server(), nullptr);
}

TEST_F(ContentDirectoryServerTest, BrowseFromAClientThatHalfClosesIsAnsweredWhole) {
    StartServer();
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        std::string request =
            ControlRequest("ContentDirectory", "Browse",
                           BrowseBody("6", "BrowseDirectChildren", "*", "0", "0", ""));
        // Replaces the first occurrence, which is the one in the request line; both version texts
        // are eight characters long.
        request.replace(request.find("HTTP/1.1"), 8, version);
        net::test::TcpClient client(port_, test::kTestAddress);
        ASSERT_TRUE(client.Send(request));
        shutdown(client.Fd(), SHUT_WR);  // the end of the request, as some clients mark it
        const std::string raw = client.ReadToClose();
        // HTTP/1.0 has no chunked coding, so that answer is searched as it came, while the
        // HTTP/1.1 answer loses its chunk framing first.
        const std::string answer = std::string(version) == "HTTP/1.1" ? Dechunk(raw) : raw;
        // Confirms that reading ended because the server closed the connection after the whole
        // answer.
        EXPECT_TRUE(client.PeerClosed()) << version;
        EXPECT_NE(answer.find("<NumberReturned>40</NumberReturned>"), std::string::npos) << version;
        EXPECT_NE(answer.find("</s:Envelope>"), std::string::npos) << version;
    }
}

TEST_F(ContentDirectoryServerTest, CatalogFailureBeforeTheAnswerIsFault501) {
    StartServer();
    // Closed before the request, so the failure shows while nothing has been sent yet and the
    // server can still answer with a proper SOAP fault.
    store_.Close();
    const SoapAnswer answer = Browse("6", "BrowseDirectChildren", "*", "0", "10");
    EXPECT_EQ(answer.Status, 500);
    EXPECT_EQ(answer.ErrorCode, 501);
    EXPECT_EQ(answer.ErrorDescription, "Action failed. Internal error encountered.");
}

TEST_F(ContentDirectoryServerTest, CatalogFailureInTheMiddleEndsTheConnection) {
    StartServer();
    auto holder = std::make_shared<HoldingProducer>();
    ASSERT_TRUE(side_->Server()->RegisterProducer(holder));
    holder->Arm();
    net::test::TcpClient client(port_, test::kTestAddress);
    ASSERT_TRUE(
        client.Send(ControlRequest("ContentDirectory", "Browse",
                                   BrowseBody("6", "BrowseDirectChildren", "*", "0", "10", ""))));
    ASSERT_TRUE(holder->WaitEntered());
    // The producer holds the answer at its first row and ten were asked for, so rows are still to
    // be read when the catalog goes away.
    store_.Close();
    holder->Release();
    const std::string answer = client.ReadToClose();
    EXPECT_TRUE(client.PeerClosed());
    // The status line has already gone out as 200 and cannot be taken back. The client can
    // recognise the failure only by the closed connection and the missing end of the envelope.
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(answer.find("</s:Envelope>"), std::string::npos);
}

using Notify = upnp::test::ContentDirectoryNotify;
constexpr auto ReadNotify = upnp::test::ReadContentDirectoryNotify;

TEST_F(ContentDirectoryServerTest, SubscribersHearModeratedUpdateIdsOfTheChangedContainers) {
    constexpr auto kModeration = 500ms;
    library::NetworkSide::Options options = FastOptions();
    options.server.device.eventModeration = kModeration;
    StartServer(std::move(options));
    upnp::test::EventSink sink;
    // Subscribed before any insert, so the event that arrives first is the initial one and each
    // later event stems from a change made below.
    const std::string subscribed = upnp::test::SubscribeToContentDirectory(port_, sink.Port());
    ASSERT_NE(subscribed.find("HTTP/1.1 200 OK"), std::string::npos) << subscribed;
    std::vector<std::string> events = sink.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    // The initial event stays as it was: SystemUpdateID alone.
    EXPECT_EQ(ReadNotify(events[0]).seq, 0);
    EXPECT_EQ(ReadNotify(events[0]).systemUpdateId, 0);
    EXPECT_FALSE(ReadNotify(events[0]).containerUpdateIds);

    // One song: one change, told at once with every container that lists it.
    Insert(folder_, "New Song", "New Artist", "Album One", catalog::kClassAudio);
    events = sink.WaitFor(2, 10s);
    ASSERT_EQ(events.size(), 2u);
    Notify first = ReadNotify(events[1]);
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.systemUpdateId, 1);
    ASSERT_TRUE(first.containerUpdateIds);
    const std::string folder = std::to_string(folder_);
    // The new row is audio, so the containers of images and videos, 9 to 12, stay out. The folder,
    // its ancestors, the audio categories and the row's three groups each get id 1, the value of
    // SystemUpdateID at this change.
    EXPECT_EQ(first.containers, (std::map<std::string, long>{{"0", 1},
                                                             {"1", 1},
                                                             {"2", 1},
                                                             {"5", 1},
                                                             {"6", 1},
                                                             {"7", 1},
                                                             {"8", 1},
                                                             {"13", 1},
                                                             {folder, 1},
                                                             {"5/\"Album One\"", 1},
                                                             {"7/\"New Artist\"", 1},
                                                             {"8/\"Rock\"", 1}}))
        << *first.containerUpdateIds;

    // A burst of changes: events no closer than the moderation interval,
    // SEQ without gaps, the last one carrying the final count.
    constexpr int kBurst = 20;
    const auto burstStart = std::chrono::steady_clock::now();
    // Twenty inserts 50 ms apart last at least a second, twice the moderation interval, so the
    // changes have to be gathered into fewer events.
    for (int i = 0; i < kBurst; ++i) {
        Insert(folder_, "Burst " + std::to_string(i), "Artist B", "Album Two",
               catalog::kClassAudio);
        std::this_thread::sleep_for(50ms);
    }
    // Each insert raises the id by one: the first song made it 1, so the burst ends at 21.
    const long finalId = 1 + kBurst;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Waits for one more event at a time until the last one carries the final id. The deadline
    // ends the loop if that event never comes, and the assertion after it then reports the
    // failure.
    while (ReadNotify(events.back()).systemUpdateId != finalId &&
           std::chrono::steady_clock::now() < deadline)
        events = sink.WaitFor(events.size() + 1, 1s);
    const auto elapsed = std::chrono::steady_clock::now() - burstStart;
    ASSERT_EQ(ReadNotify(events.back()).systemUpdateId, finalId);
    // Leaves out the initial event and the one for the first song.
    const size_t burstEvents = events.size() - 2;
    // At most one event per full interval, plus one: a burst that took 1.6 s allows 3 + 1 = 4. The
    // bound uses the measured time, so a slow machine does not break it.
    EXPECT_LE(burstEvents, static_cast<size_t>(elapsed / kModeration) + 1);
    // Fewer events than inserts shows that changes were really merged.
    EXPECT_LT(burstEvents, static_cast<size_t>(kBurst));
    long lastId = first.systemUpdateId;
    for (size_t i = 2; i < events.size(); ++i) {
        const Notify notify = ReadNotify(events[i]);
        // The initial event has SEQ 0 and sits at index 0, so position and SEQ must agree
        // throughout.
        EXPECT_EQ(notify.seq, static_cast<long>(i));
        EXPECT_GT(notify.systemUpdateId, lastId);
        lastId = notify.systemUpdateId;
        ASSERT_TRUE(notify.containerUpdateIds);
        // Each insert of the burst goes into this folder, so its own id keeps up with the system's
        // in each event.
        EXPECT_EQ(notify.containers.at(folder), notify.systemUpdateId);
    }

    // The actions answer the same counters.
    const SoapAnswer id =
        Call("ContentDirectory", "GetSystemUpdateID",
             Envelope("GetSystemUpdateID", upnp::kContentDirectoryServiceType, ""));
    EXPECT_NE(id.Body.find("<Id>" + std::to_string(finalId) + "</Id>"), std::string::npos)
        << id.Body;
    EXPECT_EQ(Browse(folder).UpdateID, finalId);
    EXPECT_EQ(Browse(folder, "BrowseMetadata").UpdateID, finalId);
    // Only the first song belongs to New Artist, so its id stays at 1 while the folder moves on to
    // 21. The empty folder was not touched and stays at 0.
    EXPECT_EQ(Browse("7/\"New Artist\"").UpdateID, 1);
    EXPECT_EQ(Browse(std::to_string(emptyFolder_)).UpdateID, 0);
    // The song itself has not changed since the start, yet its metadata under the folder answers
    // with the final id.
    EXPECT_EQ(Browse(folder + "/" + std::to_string(song01_), "BrowseMetadata").UpdateID, finalId);

    // Counted ids stay with the catalog: a new device starts from them.
    side_.reset();
    StartServer();
    const SoapAnswer again =
        Call("ContentDirectory", "GetSystemUpdateID",
             Envelope("GetSystemUpdateID", upnp::kContentDirectoryServiceType, ""));
    EXPECT_NE(again.Body.find("<Id>" + std::to_string(finalId) + "</Id>"), std::string::npos)
        << again.Body;
}

TEST_F(ContentDirectoryServerTest, TheDeviceIsDescribedAndTheRescanTimerRunsOnTheChain) {
    library::NetworkSide::Options options = FastOptions();
    side_ = std::make_unique<library::NetworkSide>(options);
    EXPECT_FALSE(side_->GetRescanTimer().Add(1, [] {}));  // before the chain exists
    side_.reset();
    StartServer();
    // The description is served at the root of the same port as the control addresses.
    const std::string description =
        kivo::test::Curl(
            {"http://" + std::string(test::kTestAddress) + ":" + std::to_string(port_) + "/"}, 5s)
            .output;
    EXPECT_NE(description.find("<friendlyName>Kivo Media Server ("), std::string::npos);
    EXPECT_NE(description.find("<url>IconItems/icon.gif</url>"), std::string::npos);

    // The callback runs on another thread; the future carries the signal over and limits the wait
    // to five seconds.
    std::promise<void> fired;
    ASSERT_TRUE(side_->GetRescanTimer().Add(1, [&] { fired.set_value(); }));
    EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    side_->NetworkSideDown();
    // After the shutdown the timer refuses work again, as it did before the start.
    EXPECT_FALSE(side_->GetRescanTimer().Add(1, [] {}));
}

TEST_F(ContentDirectoryServerTest, AFailedUpnpThreadLeavesTheServerWithoutADevice) {
    library::NetworkSide::Options options = FastOptions();
    // Stands in for a UPnP thread that fails to start, without disturbing the real network.
    options.server.startNetworking = [] { return false; };
    side_ = std::make_unique<library::NetworkSide>(std::move(options));
    side_->NetworkSideUp(store_, queryWorkerDone_);
    // The server object exists even then, but it has no web server, and the rescan timer accepts
    // nothing. The shutdown that follows has to cope with this half-built state.
    ASSERT_NE(side_->Server(), nullptr);
    EXPECT_EQ(side_->Server()->WebServer(), nullptr);
    EXPECT_FALSE(side_->GetRescanTimer().Add(1, [] {}));
    side_->NetworkSideDown();
    // A later start comes up normally.
    StartServer();
    // StartServer has built a new network side on the same store and semaphore, so this answer
    // shows that the failed attempt left neither unusable.
    EXPECT_EQ(Browse("0", "BrowseMetadata").NumberReturned, 1);
}

}  // namespace
}  // namespace kivo::contentdirectory
