/*
 * Sends SOAP control requests to a running device stack and checks both what reaches the action
 * handlers and what goes back on the wire. The action comes from the SOAPACTION header and the
 * service from the request path; arguments are parsed and checked before a handler is called.
 * FakeActions takes the handlers' place: it records the arguments and answers with the response
 * functions under test. A test therefore reads the answer first and then takes the recorded call,
 * which also clears it for the next request. Most requests go through curl, and those compared
 * byte by byte are written out by hand.
 */
#include "server/upnp/soap_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "tests/upnp/upnp_test_util.h"

namespace kivo::upnp::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSortCaps = "dc:title,dc:creator,upnp:album,upnp:genre";

// Holds the arguments as strings of its own, because the handler receives views and the test looks
// at them after the request is over.
struct BrowseCall {
    std::string objectId, browseFlag, filter;
    uint32_t startingIndex = 0, requestedCount = 0;
    std::string sortCriteria;
};

struct SearchCall {
    std::string containerId, criteria, filter;
    uint32_t startingIndex = 0, requestedCount = 0;
    std::string sortCriteria;
};

// A stand-in for the content directory: records what the control layer
// handed it and answers like the real one, Browse from a thread of its own.
class FakeActions {
  public:
    // The handlers that record something capture this, so the object must stay alive as long as
    // the stack can call them.
    ActionHandlers Handlers() {
        ActionHandlers h;
        h.UpnpContentDirectory_Browse =
            [this](net::NetWebConnection& connection, std::string_view objectId,
                   std::string_view browseFlag, std::string_view filter, uint32_t start,
                   uint32_t count, std::string_view sort) {
                {
                    // The lock covers the recording alone and is released before the answer
                    // starts, so a test that has its answer finds the call already stored.
                    std::lock_guard lock(mutex_);
                    browse_ = BrowseCall{std::string(objectId),
                                         std::string(browseFlag),
                                         std::string(filter),
                                         start,
                                         count,
                                         std::string(sort)};
                }
                // The handler returns before the answer is written. The worker therefore keeps the
                // reference from Ref() and not the connection parameter, which is only a reference
                // to the caller's object.
                workers_.emplace_back([ref = connection.Ref()] {
                    // The calls must follow this order: begin, the arguments in turn, then end.
                    // Begin writes the envelope up to the response element, and end closes what
                    // begin opened.
                    BeginActionResponse(*ref, "Browse", kContentDirectoryServiceType);
                    static constexpr char kHead[] = "&lt;DIDL-Lite&gt;";
                    // The two flags mark the first and the last piece of an argument. Result is
                    // sent in three pieces, with true/false, false/false and false/true, so its
                    // opening tag is written once and its closing tag once. The size leaves out
                    // the terminating zero. The text is already escaped and goes out as it is.
                    SendActionArgument(*ref, "Result", kHead, sizeof kHead - 1,
                                       net::NetBufferMode::kStatic, true, false);
                    std::string entry = "&lt;item/&gt;";
                    // This string ends with the worker function, so it is passed with kCopy; the
                    // static arrays around it outlive the connection and can use kStatic.
                    SendActionArgument(*ref, "Result", entry.data(), entry.size(),
                                       net::NetBufferMode::kCopy, false, false);
                    static constexpr char kTail[] = "\r\n&lt;/DIDL-Lite&gt;";
                    SendActionArgument(*ref, "Result", kTail, sizeof kTail - 1,
                                       net::NetBufferMode::kStatic, false, true);
                    // An argument sent in one piece is both first and last.
                    SendActionArgument(*ref, "NumberReturned", "1", 1, net::NetBufferMode::kCopy,
                                       true, true);
                    EndActionResponse(*ref, "Browse");
                });
            };
        h.UpnpContentDirectory_Search =
            [this](net::NetWebConnection& connection, std::string_view containerId,
                   std::string_view criteria, std::string_view filter, uint32_t start,
                   uint32_t count, std::string_view sort) {
                {
                    std::lock_guard lock(mutex_);
                    search_ = SearchCall{std::string(containerId),
                                         std::string(criteria),
                                         std::string(filter),
                                         start,
                                         count,
                                         std::string(sort)};
                }
                // Answers on the calling thread, after recording. The test can thus expect a fault
                // and still find the arguments that were passed.
                SendFault(connection, kBadSearchCriteria);
            };
        h.UpnpContentDirectory_GetSortCapabilities = [](net::NetWebConnection& c) {
            RespondGetSortCapabilities(c, kSortCaps);
        };
        // The text contains a raw angle bracket to show that this response function escapes its
        // value, unlike the pieces streamed by Browse.
        h.UpnpContentDirectory_GetSearchCapabilities = [](net::NetWebConnection& c) {
            RespondGetSearchCapabilities(c, "a<b");
        };
        h.UpnpContentDirectory_GetSystemUpdateID = [](net::NetWebConnection& c) {
            RespondGetSystemUpdateID(c, 0);
        };
        h.UpnpConnectionManager_GetProtocolInfo = [](net::NetWebConnection& c) {
            RespondGetProtocolInfo(c, "http-get:*:audio/mpeg:*", "");
        };
        h.UpnpConnectionManager_GetCurrentConnectionIDs = [](net::NetWebConnection& c) {
            RespondGetCurrentConnectionIDs(c, "");
        };
        // An ID that reaches this handler is answered with fault 706, while one rejected by the
        // argument checks gets 402, so the code tells where the request ended.
        h.UpnpConnectionManager_GetCurrentConnectionInfo = [this](net::NetWebConnection& c,
                                                                  int32_t id) {
            {
                std::lock_guard lock(mutex_);
                connectionId_ = id;
            }
            SendFault(c, kNoSuchConnection);
        };
        return h;
    }
    // Joining is required: destroying a thread that is still joinable terminates the program. No
    // handler may add a worker at this point, which the fixture ensures by destroying the device
    // first.
    ~FakeActions() {
        for (auto& worker : workers_) {
            worker.join();
        }
    }
    // Returns the recorded call and clears it. An empty result therefore means that no call came
    // in since the last take, which the tables with several requests rely on.
    std::optional<BrowseCall> TakeBrowse() {
        std::lock_guard lock(mutex_);
        auto call = browse_;
        browse_.reset();
        return call;
    }
    std::optional<SearchCall> TakeSearch() {
        std::lock_guard lock(mutex_);
        auto call = search_;
        search_.reset();
        return call;
    }
    std::optional<int32_t> TakeConnectionId() {
        std::lock_guard lock(mutex_);
        auto id = connectionId_;
        connectionId_.reset();
        return id;
    }

  private:
    std::mutex mutex_;  // guards browse_, search_ and connectionId_
    std::optional<BrowseCall> browse_;
    std::optional<SearchCall> search_;
    std::optional<int32_t> connectionId_;
    std::vector<std::thread> workers_;  // chain thread only
};

// The arguments are inserted as raw XML, so a test can pass entities, odd tags or incomplete sets.
std::string BrowseBody(const std::string& arguments) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
           arguments + "</u:Browse></s:Body></s:Envelope>";
}

// A complete and valid set of arguments in which just the starting index varies. It is a text, so
// that values that are no number can be inserted too.
std::string StandardArguments(const std::string& startingIndex = "0") {
    return "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
           "<Filter>*</Filter><StartingIndex>" +
           startingIndex +
           "</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>";
}

// Reproduces the fault to the byte, including the line break inside the Envelope tag; its size is
// also used as the expected Content-Length.
std::string FaultBody(int code, const std::string& description) {
    return "<s:Envelope\r\n xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// A fault's header up to its Content-Length value: the header lines of every
// control answer.
std::string FaultHeaderStart() {
    return "HTTP/1.1 500 Internal\r\nEXT:\r\nCONTENT-TYPE: text/xml; "
           "charset=\"utf-8\"\r\nSERVER: " +
           ServerText() + "\r\nContent-Length: ";
}

class SoapControl : public ::testing::Test {
  protected:
    void SetUp() override { SetActionHandlers(*device.stack, actions.Handlers()); }

    // POSTs with curl; `soapAction` is the whole header value.
    std::string Post(const std::string& path, const std::string& soapAction,
                     const std::string& body) {
        // The body travels in a file, so its quotes and angle brackets need no escaping for the
        // shell. With --data-binary curl sends it unchanged.
        auto file = dir.WriteFile("body.xml", body);
        // An empty action leaves the header out altogether instead of sending it without a value.
        // The header sits in single quotes because its value usually contains double quotes.
        std::string header = soapAction.empty() ? "" : "-H 'SOAPACTION: " + soapAction + "' ";
        return Curl("-X POST " + header + "-H 'Content-Type: text/xml; charset=\"utf-8\"' " +
                    "--data-binary @" + file.string() +
                    " http://127.0.0.1:" + std::to_string(device.port) + path);
    }
    std::string Browse(const std::string& arguments) {
        return Post("/MediaServer_ContentDirectory/control",
                    "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
                    BrowseBody(arguments));
    }

    // The device is declared last and so is destroyed first. This order lets the stack stop
    // calling handlers before the fake joins its workers.
    RegistryScope registry;
    kivo::test::TempDir dir;
    FakeActions actions;  // outlives the device: its workers hold connections
    RunningStack device;
};

TEST_F(SoapControl, BrowseIsDispatchedWithItsArguments) {
    // Covers what the parser tolerates: a namespace prefix on an argument is ignored, entities are
    // decoded, and an empty element tag gives an empty text. Numbers may have a plus sign or
    // leading blanks, so +5 becomes 5 and two blanks followed by 7 become 7.
    std::string response = Browse(
        "<u:ObjectID>6/a&amp;b&lt;c&gt;</u:ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
        "<Filter/><StartingIndex>+5</StartingIndex><RequestedCount>  7</RequestedCount>"
        "<SortCriteria>+dc:title,&quot;x&quot;&apos;</SortCriteria>");
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
    auto call = actions.TakeBrowse();
    ASSERT_TRUE(call.has_value()) << response;
    EXPECT_EQ(call->objectId, "6/a&b<c>");
    EXPECT_EQ(call->browseFlag, "BrowseMetadata");
    EXPECT_EQ(call->filter, "");
    EXPECT_EQ(call->startingIndex, 5u);
    EXPECT_EQ(call->requestedCount, 7u);
    EXPECT_EQ(call->sortCriteria, "+dc:title,\"x\"'");
}

TEST_F(SoapControl, SearchIsDispatchedWithItsArguments) {
    // A criteria text may hold ">" unescaped, as XML allows.
    const std::string body =
        "<s:Envelope><s:Body><u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
        "<ContainerID>5/&quot;A&amp;B&quot;</ContainerID>"
        "<SearchCriteria>res@size > \"5\" and dc:title &lt;= &quot;x&gt;y&quot;</SearchCriteria>"
        "<Filter>dc:title,res@size</Filter><StartingIndex>3</StartingIndex>"
        "<RequestedCount>20</RequestedCount><SortCriteria>-dc:title</SortCriteria>"
        "</u:Search></s:Body></s:Envelope>";
    const std::string action = "\"urn:schemas-upnp-org:service:ContentDirectory:1#Search\"";
    std::string response = Post("/MediaServer_ContentDirectory/control", action, body);
    // Fault 708 is the fake handler's answer, so it also shows that the arguments passed the
    // checks.
    EXPECT_THAT(response, EndsWith(FaultBody(708, "Unsupported or invalid search criteria")));
    auto call = actions.TakeSearch();
    ASSERT_TRUE(call.has_value()) << response;
    EXPECT_EQ(call->containerId, "5/\"A&B\"");
    EXPECT_EQ(call->criteria, "res@size > \"5\" and dc:title <= \"x>y\"");
    EXPECT_EQ(call->filter, "dc:title,res@size");
    EXPECT_EQ(call->startingIndex, 3u);
    EXPECT_EQ(call->requestedCount, 20u);
    EXPECT_EQ(call->sortCriteria, "-dc:title");

    // Every argument is required; the numbers are checked as Browse's are.
    const std::string missing =
        "<s:Envelope><s:Body><u:Search><ContainerID>0</ContainerID><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria/>"
        "</u:Search></s:Body></s:Envelope>";
    // SearchCriteria is missing here, which is reported in general terms; an argument that is
    // present but malformed is named in the description.
    response = Post("/MediaServer_ContentDirectory/control", action, missing);
    EXPECT_THAT(response, EndsWith(FaultBody(402, "Incorrect Arguments")));
    const std::string badCount =
        "<s:Envelope><s:Body><u:Search><ContainerID>0</ContainerID><SearchCriteria>*"
        "</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex>"
        "<RequestedCount>-1</RequestedCount><SortCriteria/></u:Search></s:Body></s:Envelope>";
    response = Post("/MediaServer_ContentDirectory/control", action, badCount);
    EXPECT_THAT(response, EndsWith(FaultBody(402, "Argument[RequestedCount] illegal value")));
    // The earlier take emptied the record, so nothing here means that neither faulty request
    // reached the handler.
    EXPECT_FALSE(actions.TakeSearch().has_value());
}

TEST_F(SoapControl, StartAndEndTagWithNothingBetweenIsZero) {
    // An empty pair of tags counts as 0 for a number. The self-closing form is treated
    // differently: ArgumentFaults expects an illegal value for it.
    Browse(
        "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex></StartingIndex><RequestedCount>0</RequestedCount>"
        "<SortCriteria></SortCriteria>");
    auto call = actions.TakeBrowse();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->startingIndex, 0u);
    EXPECT_EQ(call->filter, "*");
}

TEST_F(SoapControl, TheLastElementOfANameWins) {
    // The standard set already holds an ObjectID of 0, and the one appended here replaces it.
    Browse(StandardArguments() + "<ObjectID>64</ObjectID>");
    auto call = actions.TakeBrowse();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->objectId, "64");
}

TEST_F(SoapControl, ArgumentFaults) {
    struct Case {
        std::string arguments;
        std::string description;
    };
    const std::string flagText =
        "Argument[BrowseFlag] contains a value that is not in AllowedValueList";
    // The first row lacks SortCriteria. The flag must match exactly once its entities are decoded:
    // other letter case, added apostrophes or a trailing blank are refused. 4294967296 is one more
    // than an unsigned 32-bit number holds and must not wrap to 0, which would be a valid index.
    const Case cases[] = {
        {"<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
         "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>",
         "Incorrect Arguments"},
        {"<ObjectID>0</ObjectID><BrowseFlag>browsemetadata</BrowseFlag><Filter>*</Filter>"
         "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria/>",
         flagText},
        {"<ObjectID>0</ObjectID><BrowseFlag>&apos;BrowseMetadata&apos;</BrowseFlag><Filter/>"
         "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria/>",
         flagText},
        {"<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata </BrowseFlag><Filter/>"
         "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria/>",
         flagText},
        {StandardArguments("-1"), "Argument[StartingIndex] illegal value"},
        {StandardArguments("4294967296"), "Argument[StartingIndex] illegal value"},
        {StandardArguments("12abc"), "Argument[StartingIndex] illegal value"},
        {"<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter/>"
         "<StartingIndex/><RequestedCount>0</RequestedCount><SortCriteria/>",
         "Argument[StartingIndex] illegal value"},
        {"<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter/>"
         "<StartingIndex>0</StartingIndex><RequestedCount>x</RequestedCount><SortCriteria/>",
         "Argument[RequestedCount] illegal value"},
    };
    for (const Case& c : cases) {
        std::string response = Browse(c.arguments);
        EXPECT_THAT(response, StartsWith(FaultHeaderStart())) << c.arguments;
        EXPECT_THAT(response, EndsWith(FaultBody(402, c.description))) << c.arguments;
        // A request that fails its checks must not get as far as the handler, even though its
        // other arguments are fine.
        EXPECT_FALSE(actions.TakeBrowse().has_value()) << c.arguments;
    }
}

TEST_F(SoapControl, ConnectionIdChecks) {
    const std::string path = "/MediaServer_ConnectionManager/control";
    const std::string action =
        "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionInfo\"";
    struct Case {
        std::string argument;
        // The ID the handler should receive, or nullopt if the checks should stop the request.
        std::optional<int32_t> passed;
        std::string description;
    };
    // The ID is a signed 32-bit number: the smallest value, -2147483648, is passed on, whereas
    // 2147483648 is one too large. In the last row the element has another name, so the argument
    // counts as missing, not as illegal.
    const Case cases[] = {
        {"<ConnectionID>0</ConnectionID>", 0, "Specified connection does not exist."},
        {"<ConnectionID>-2147483648</ConnectionID>", INT32_MIN,
         "Specified connection does not exist."},
        {"<ConnectionID>2147483648</ConnectionID>", std::nullopt,
         "Argument[ConnectionID] illegal value"},
        {"<ConnectionID>1x</ConnectionID>", std::nullopt, "Argument[ConnectionID] illegal value"},
        {"<ConnectionID/>", std::nullopt, "Argument[ConnectionID] illegal value"},
        {"<Connection>0</Connection>", std::nullopt, "Incorrect Arguments"},
    };
    for (const Case& c : cases) {
        // The body is the bare action element without an envelope, and the argument is still
        // found.
        std::string response =
            Post(path, action,
                 "<u:GetCurrentConnectionInfo>" + c.argument + "</u:GetCurrentConnectionInfo>");
        // Tests whether an ID is expected, not its value, so the row with ID 0 correctly gets 706.
        int code = c.passed ? 706 : 402;
        EXPECT_THAT(response, EndsWith(FaultBody(code, c.description))) << c.argument;
        EXPECT_EQ(actions.TakeConnectionId(), c.passed) << c.argument;
    }
}

TEST_F(SoapControl, FaultIsExactAndNeverChunked) {
    std::string body =
        "<s:Envelope><s:Body><u:GetCurrentConnectionInfo><ConnectionID>0</ConnectionID>"
        "</u:GetCurrentConnectionInfo></s:Body></s:Envelope>";
    // The request is HTTP/1.1, where a chunked answer would be possible; the fault nevertheless
    // has to carry its exact length. Writing the request by hand lets the complete answer be
    // compared.
    std::string request =
        "POST /MediaServer_ConnectionManager/control HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
        "SOAPACTION: "
        "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionInfo\"\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string fault = FaultBody(706, "Specified connection does not exist.");
    EXPECT_EQ(Exchange(device.port, request),
              FaultHeaderStart() + std::to_string(fault.size()) + "\r\n\r\n" + fault);
}

TEST_F(SoapControl, SoapActionForms) {
    const std::string cd = "/MediaServer_ContentDirectory/control";
    const std::string body = BrowseBody(StandardArguments());
    // What a request gets: dispatched to the handler, fault 401 for an
    // action the service does not offer, 404 for a target that is no
    // control URL.
    enum class Answer { kDispatched, kInvalidAction, kNotFound };
    struct Case {
        std::string path;
        std::string soapAction;
        Answer answer;
    };
    // The action name is the text after the # sign, or the whole value if there is none, without a
    // closing quote. The part before the # is not checked, so urn:whatever works. The name itself
    // is case-sensitive and must be complete. It is looked up in the service given by the path:
    // Browse sent to the ConnectionManager is invalid even though its header names
    // ContentDirectory.
    const Case cases[] = {
        {cd, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", Answer::kDispatched},
        {cd, "\"urn:whatever:1#Browse\"", Answer::kDispatched},
        {cd, "Browse\"", Answer::kDispatched},
        {cd, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse", Answer::kDispatched},
        {cd, "urn:schemas-upnp-org:service:ContentDirectory:1#Browse", Answer::kDispatched},
        {cd, "urn:schemas-upnp-org:service:ContentDirectory:1#Brows", Answer::kInvalidAction},
        {cd, "\"urn:schemas-upnp-org:service:ContentDirectory:1#browse\"", Answer::kInvalidAction},
        {cd, "\"urn:schemas-upnp-org:service:ContentDirectory:1#CreateObject\"",
         Answer::kInvalidAction},
        {cd, "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetProtocolInfo\"",
         Answer::kInvalidAction},
        {cd, "", Answer::kInvalidAction},
        {"/MediaServer_ConnectionManager/control",
         "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", Answer::kInvalidAction},
        {"/MediaServer_ConnectionManager/control",
         "\"urn:schemas-upnp-org:service:ConnectionManager:1#PrepareForConnection\"",
         Answer::kInvalidAction},
        {"/MediaServer_ContentDirectory/control/", "\"u#Browse\"", Answer::kNotFound},
        {"/MediaServer_ContentDirectory/event", "\"u#Browse\"", Answer::kNotFound},
    };
    for (const Case& c : cases) {
        // The body is the same valid Browse request in each case, so the differing answers come
        // from the path and the header alone.
        std::string response = Post(c.path, c.soapAction, body);
        switch (c.answer) {
            case Answer::kDispatched:
                EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << c.soapAction;
                break;
            case Answer::kInvalidAction:
                EXPECT_THAT(response, StartsWith(FaultHeaderStart()))
                    << c.path << " " << c.soapAction;
                EXPECT_THAT(response, EndsWith(FaultBody(401, "Invalid Action")))
                    << c.path << " " << c.soapAction;
                break;
            case Answer::kNotFound:
                EXPECT_THAT(
                    response,
                    StartsWith("HTTP/1.1 404 File Not Found\r\nServer: " + ServerText() + "\r\n"))
                    << c.path << " " << c.soapAction;
                break;
        }
        // Holds in both directions: a dispatched request has left a call behind, the others have
        // not. Taking it also clears the record for the next case.
        EXPECT_EQ(actions.TakeBrowse().has_value(), c.answer == Answer::kDispatched)
            << c.soapAction;
    }
}

TEST_F(SoapControl, SoapActionNameIsCaseInsensitive) {
    // The header name is in lower case; only the action inside its value is case-sensitive. The
    // action has no arguments, so an empty body is enough.
    std::string request =
        "POST /MediaServer_ContentDirectory/control HTTP/1.1\r\n"
        "soapaction: \"urn:schemas-upnp-org:service:ContentDirectory:1#GetSortCapabilities\"\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n";
    std::string response = Exchange(device.port, request);
    EXPECT_THAT(response,
                HasSubstr("<SortCaps>dc:title,dc:creator,upnp:album,upnp:genre</SortCaps>"));
}

TEST_F(SoapControl, WholeResponseIsChunkedWithExtHeader) {
    std::string request =
        "POST /MediaServer_ContentDirectory/control HTTP/1.1\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#GetSearchCapabilities\"\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n";
    // The layout of a response built in one go, without the line breaks that a streamed response
    // has between its elements.
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:GetSearchCapabilitiesResponse "
        "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
        "<SearchCaps>a&lt;b</SearchCaps></u:GetSearchCapabilitiesResponse></s:Body></s:Envelope>";
    char size[16];
    // A chunk size is written in hexadecimal, here with capital letters and no leading zeros. The
    // body above has 350 bytes, which gives 15E.
    std::snprintf(size, sizeof size, "%zX", body.size());
    // The body goes out as one single chunk, followed by the chunk of size 0 that ends it.
    EXPECT_EQ(Exchange(device.port, request),
              "HTTP/1.1 200 OK\r\nEXT:\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSERVER: " +
                  ServerText() + "\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                  "\r\n" + body + "\r\n0\r\n\r\n");
}

TEST_F(SoapControl, SmallActionsOfBothServices) {
    struct Case {
        std::string path, action, expected;
    };
    // An empty value, as for Sink and ConnectionIDs, is still sent as an element with a start and
    // an end tag.
    const Case cases[] = {
        {"/MediaServer_ContentDirectory/control",
         "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"",
         "<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
         "<Id>0</Id></u:GetSystemUpdateIDResponse>"},
        {"/MediaServer_ContentDirectory/control",
         "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSortCapabilities\"",
         "<SortCaps>dc:title,dc:creator,upnp:album,upnp:genre</SortCaps>"},
        {"/MediaServer_ConnectionManager/control",
         "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo\"",
         "<u:GetProtocolInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
         "<Source>http-get:*:audio/mpeg:*</Source><Sink></Sink></u:GetProtocolInfoResponse>"},
        {"/MediaServer_ConnectionManager/control",
         "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionIDs\"",
         "<ConnectionIDs></ConnectionIDs>"},
    };
    for (const Case& c : cases) {
        // These actions take no arguments, so the content of the body does not matter and an empty
        // envelope will do.
        std::string response = Post(c.path, c.action, "<s:Envelope/>");
        EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << c.action;
        EXPECT_THAT(response, HasSubstr("EXT:\r\n")) << c.action;
        EXPECT_THAT(response, HasSubstr(c.expected)) << c.action;
    }
}

TEST_F(SoapControl, StreamedBrowseResponseFromAnotherThread) {
    std::string body = BrowseBody(StandardArguments());
    // An HTTP/1.0 client does not know chunked transfer, so the streamed answer carries neither
    // chunks nor a length, and the end of the connection marks its end. The status line says
    // HTTP/1.1 even so.
    std::string request =
        "POST /MediaServer_ContentDirectory/control HTTP/1.0\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // The three pieces of Result appear joined between one pair of tags, with the line break that
    // starts the last piece kept. The line breaks after the arguments and around the Body tags
    // come from the streaming functions, not from the fake.
    EXPECT_EQ(Exchange(device.port, request),
              "HTTP/1.1 200 OK\r\nEXT:\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSERVER: " +
                  ServerText() +
                  "\r\n\r\n"
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                  "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<s:Body>\r\n"
                  "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                  "<Result>&lt;DIDL-Lite&gt;&lt;item/&gt;\r\n&lt;/DIDL-Lite&gt;</Result>\r\n"
                  "<NumberReturned>1</NumberReturned>\r\n"
                  "</u:BrowseResponse>\r\n   </s:Body>\r\n</s:Envelope>");
}

// Uses no fixture, because SoapControl would install its handlers. Without them a known action is
// answered with fault 501, which differs from the 401 for an action the service does not offer.
TEST(SoapControlWithoutHandlers, ActionsAnswerInternalError) {
    RegistryScope registry;
    RunningStack device;
    std::string request =
        "POST /MediaServer_ContentDirectory/control HTTP/1.1\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n";
    EXPECT_THAT(Exchange(device.port, request),
                EndsWith(FaultBody(501, "Action failed. Internal error encountered.")));
}

}  // namespace
}  // namespace kivo::upnp::test
