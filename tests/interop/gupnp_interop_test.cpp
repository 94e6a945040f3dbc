// The server seen by an independent control point (GUPnP and GUPnP-AV): it
// must be found by SSDP, described, browsed through the whole tree with
// well-formed DIDL-Lite, stream a byte range of a media file and send the
// initial events of both services. Every warning GUPnP, GUPnP-AV or libxml2
// emits on the way is a fault of the server's answers.
#include "client/config_client.h"
#include "common/bstr_text.h"
#include "interop_suite.h"
#include "tests/support/media_files.h"
#include "tests/support/netns.h"
#include "tests/support/server_harness.h"
#include "tests/support/visual_fixtures.h"

#include <gtest/gtest.h>
#include <libgupnp-av/gupnp-av.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>
#include <stdexcept>
#include <tuple>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFolderName = "Interop Media";
// The files straight in the shared folder (beside its one subfolder).
constexpr size_t kSharedFiles = 5;
const Id3Texts kSongTag{"Interop Song", "Interop Artist", "Interop Album", "Interop Genre"};

// One server with one shared folder, and one control point that has found
// it; made once per test process.
struct World {
    ServerHarness harness;
    TempDir media;
    std::string folder;
    std::string song;
    std::unique_ptr<client::ConfigClient> client;
    std::unique_ptr<ControlPoint> controlPoint;

    World() {
        folder = (media.path() / kFolderName).string();
        song = Mp3Bytes(kSongTag, 40);
        media.WriteFile(std::string(kFolderName) + "/song.mp3", song);
        // A camera's photo: its EXIF block says when it was taken.
        media.WriteFile(std::string(kFolderName) + "/picture.jpg",
                        WithExifSegment(EncodedMedia("-map 0:v -frames:v 1", "jpg"),
                                        MakeExifBlock("2019:07:14 18:30:05", 1)));
        media.WriteFile(std::string(kFolderName) + "/notes.txt", "plain text, shared as an item\n");
        // A folder that holds only a folder: no dead end for a control point.
        media.WriteFile(std::string(kFolderName) + "/Albums/Deep/deep.jpg", JpegBytes(32, 32, 0));
        media.WriteFile(std::string(kFolderName) + "/clip.mp4",
                        EncodedMedia("-c:v libx264 -pix_fmt yuv420p -c:a aac", "mp4"));
        media.WriteFile(std::string(kFolderName) + "/tone.opus",
                        EncodedMedia("-map 1:a -c:a libopus", "opus"));
        DateBack(media.path());
        KeepRunningWhenSessionBusCloses();
        client = std::make_unique<client::ConfigClient>(client::BusChoice{harness.BusAddress()});
        client->AddSharedFolder(common::WidenBytes(folder));
        client->ForceUpdate();
        controlPoint = std::make_unique<ControlPoint>("kv0");
    }

    ~World() {
        controlPoint.reset();  // unsubscribes while the server still runs
        client.reset();
    }
};

std::string Describe(const BrowseAnswer& a) {
    return "error=\"" + a.error + "\" returned=" + std::to_string(a.numberReturned) +
           " total=" + std::to_string(a.totalMatches) + " result=" + a.result.substr(0, 600);
}

class InteropTest : public InteropSuite<World> {
  protected:
    // The children of a container, all of them in one answer.
    static std::vector<DidlObject> Children(const std::string& id, BrowseAnswer* answer = nullptr) {
        BrowseAnswer a = cp().Browse(id, "BrowseDirectChildren", 0, 0);
        std::string error;
        std::vector<DidlObject> objects;
        if (a.error.empty())
            objects = ParseDidl(a.result, &error);
        EXPECT_EQ(a.error, "") << "Browse children of " << id;
        EXPECT_EQ(error, "") << "Result of Browse children of " << id << ": "
                             << a.result.substr(0, 600);
        if (answer)
            *answer = a;
        return objects;
    }

    // Waits (bounded) until the shared folder lists its files and its
    // subfolder, and all media holds the file deeper down too; returns the
    // folder's items.
    static std::vector<DidlObject> WaitForSharedItems() {
        std::vector<DidlObject> items;
        unsigned allMedia = 0;
        RunUntil(
            [&items, &allMedia] {
                items.clear();
                BrowseAnswer a = cp().Browse("13", "BrowseDirectChildren", 0, 0);
                std::string error;
                size_t listed = 0;
                for (const DidlObject& folder : ParseDidl(a.result, &error)) {
                    if (folder.title != kFolderName)
                        continue;
                    BrowseAnswer b = cp().Browse(folder.id, "BrowseDirectChildren", 0, 0);
                    for (const DidlObject& object : ParseDidl(b.result, &error)) {
                        ++listed;
                        if (!object.container)
                            items.push_back(object);
                    }
                }
                allMedia = cp().Browse("1", "BrowseDirectChildren", 0, 0).totalMatches;
                if (listed >= kSharedFiles + 1 && allMedia >= kSharedFiles + 1)
                    return true;
                RunUntil([] { return false; }, 200ms);
                return false;
            },
            60s);
        EXPECT_EQ(items.size(), kSharedFiles)
            << "the shared folder's files did not all appear within 60 s; all media counts "
            << allMedia;
        return items;
    }
};

TEST_F(InteropTest, DescriptionsParseAndNameTheDevice) {
    EXPECT_EQ(cp().DeviceType(), "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(cp().FriendlyName().rfind("Kivo Media Server (", 0), 0u) << cp().FriendlyName();
    EXPECT_EQ(cp().ModelName(), "Kivo Media Server (Win32)");
    const std::string udn = cp().Udn();
    ASSERT_EQ(udn.size(), 5u + 36u) << udn;
    EXPECT_EQ(udn.substr(0, 5), "uuid:");
    for (size_t i = 5; i < udn.size(); ++i) {
        const bool dash = i == 13 || i == 18 || i == 23 || i == 28;
        EXPECT_TRUE(dash ? udn[i] == '-' : std::isxdigit(static_cast<unsigned char>(udn[i])))
            << udn;
    }
    EXPECT_EQ(cp().Location().rfind(std::string("http://") + kTestAddress + ":", 0), 0u)
        << cp().Location();
    // The standard serviceIds: control points that look a service up by its
    // id find both.
    EXPECT_EQ(cp().ServiceId(true), "urn:upnp-org:serviceId:ContentDirectory");
    EXPECT_EQ(cp().ServiceId(false), "urn:upnp-org:serviceId:ConnectionManager");

    struct Case {
        bool contentDirectory;
        std::set<std::string> actions;
    };
    const Case cases[] = {
        {true,
         {"Browse", "GetSortCapabilities", "GetSystemUpdateID", "GetSearchCapabilities", "Search"}},
        {false, {"GetCurrentConnectionInfo", "GetProtocolInfo", "GetCurrentConnectionIDs"}},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::vector<std::string> names = cp().ActionNames(c.contentDirectory, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.actions);
    }
}

// The icons a control point picks by format and size are fetched from the
// URL GUPnP resolves, and from the description URL with the icon's URL put
// after it, as some players form it.
TEST_F(InteropTest, IconsAreFoundBySizeAndFormatAndFetched) {
    struct Case {
        std::string mimeType;
        int width;  // wanted; -1: any
        bool preferBigger;
        std::string expectedMimeType;
        int expectedWidth;
        std::string signature;  // the file's first bytes
    };
    const Case cases[] = {
        {"image/png", 48, false, "image/png", 48, "\x89PNG"},
        {"image/png", 120, true, "image/png", 120, "\x89PNG"},
        {"image/png", 64, true, "image/png", 120, "\x89PNG"},
        {"image/jpeg", 48, false, "image/jpeg", 48, "\xFF\xD8\xFF"},
        {"image/jpeg", 120, true, "image/jpeg", 120, "\xFF\xD8\xFF"},
        {"image/gif", -1, true, "image/gif", 64, "GIF89a"},
    };
    std::string location = cp().Location();
    for (const Case& c : cases) {
        const std::string label = c.mimeType + " " + std::to_string(c.width);
        const std::optional<ControlPoint::Icon> icon =
            cp().FindIcon(c.mimeType, c.width, c.preferBigger);
        ASSERT_TRUE(icon.has_value()) << label;
        EXPECT_EQ(icon->mimeType, c.expectedMimeType) << label;
        EXPECT_EQ(icon->width, c.expectedWidth) << label;
        EXPECT_EQ(icon->height, c.expectedWidth) << label;
        EXPECT_EQ(icon->url.rfind(location, 0), 0u) << label << ": " << icon->url;
        const std::string relative = icon->url.substr(std::min(location.size(), icon->url.size()));
        for (const std::string& url : {icon->url, location + relative}) {
            HttpAnswer a = ControlPoint::Get(url, {});
            EXPECT_EQ(a.status, 200u) << label << " " << url;
            EXPECT_EQ(a.headers["content-type"], c.expectedMimeType) << label << " " << url;
            EXPECT_EQ(a.body.rfind(c.signature, 0), 0u) << label << " " << url;
        }
    }
}

TEST_F(InteropTest, EveryContainerBrowsesIntoParsableDidlLite) {
    const std::vector<DidlObject> shared = WaitForSharedItems();
    ASSERT_EQ(shared.size(), kSharedFiles)
        << "the shared folder's files did not appear within 20 s";

    // The whole tree, breadth first from the root.
    std::map<std::string, DidlObject> seen;
    std::map<std::string, unsigned> childTotals;
    std::deque<std::string> containers{"0"};
    std::set<std::string> visited;
    while (!containers.empty() && visited.size() < 400) {
        const std::string id = containers.front();
        containers.pop_front();
        if (!visited.insert(id).second)
            continue;
        BrowseAnswer answer;
        const std::vector<DidlObject> children = Children(id, &answer);
        EXPECT_EQ(answer.numberReturned, children.size()) << id << ": " << Describe(answer);
        EXPECT_EQ(answer.totalMatches, answer.numberReturned) << id << ": " << Describe(answer);
        childTotals[id] = answer.totalMatches;
        for (const DidlObject& child : children) {
            EXPECT_EQ(child.parentId, id) << "child " << child.id;
            EXPECT_FALSE(child.id.empty());
            EXPECT_FALSE(child.title.empty() && child.container)
                << "container " << child.id << " has no title";
            EXPECT_EQ(
                child.upnpClass.rfind(child.container ? "object.container" : "object.item", 0), 0u)
                << child.id << " class " << child.upnpClass;
            EXPECT_TRUE(seen.emplace(child.id, child).second || seen[child.id].parentId == id)
                << "identifier " << child.id << " listed twice";
            if (child.container)
                containers.push_back(child.id);
        }
    }
    EXPECT_TRUE(containers.empty()) << "more than 400 containers: the tree does not end";

    // Each object's own metadata agrees with how its parent listed it.
    BrowseAnswer root = cp().Browse("0", "BrowseMetadata", 0, 0);
    std::string error;
    std::vector<DidlObject> rootObjects = ParseDidl(root.result, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(rootObjects.size(), 1u) << Describe(root);
    EXPECT_EQ(rootObjects[0].id, "0");
    EXPECT_EQ(rootObjects[0].parentId, "-1");
    EXPECT_TRUE(rootObjects[0].container);
    for (const auto& [id, listed] : seen) {
        BrowseAnswer a = cp().Browse(id, "BrowseMetadata", 0, 0);
        std::vector<DidlObject> own = ParseDidl(a.result, &error);
        EXPECT_EQ(a.error, "") << "BrowseMetadata " << id;
        EXPECT_EQ(error, "") << "BrowseMetadata " << id;
        ASSERT_EQ(own.size(), 1u) << "BrowseMetadata " << id << ": " << Describe(a);
        EXPECT_EQ(a.numberReturned, 1u) << id;
        EXPECT_EQ(a.totalMatches, 1u) << id;
        // One object, one description: a caching control point sees the
        // same parent, reference, title, class and count wherever it looks.
        EXPECT_EQ(own[0].id, id);
        EXPECT_EQ(own[0].parentId, listed.parentId) << id;
        EXPECT_EQ(own[0].refId, listed.refId) << id;
        EXPECT_EQ(own[0].title, listed.title) << id;
        EXPECT_EQ(own[0].upnpClass, listed.upnpClass) << id;
        EXPECT_EQ(own[0].childCount, listed.childCount) << id;
        if (listed.container) {
            ASSERT_TRUE(childTotals.count(id)) << id;
            EXPECT_EQ(listed.childCount, static_cast<int>(childTotals[id]))
                << "childCount of " << id;
        }
    }

    // Every item can be fetched by HTTP from the test network's address.
    for (const auto& [id, object] : seen) {
        if (object.container)
            continue;
        EXPECT_FALSE(object.resources.empty()) << "item " << id << " has no res";
        for (const DidlResource& r : object.resources) {
            EXPECT_EQ(r.uri.rfind(std::string("http://") + kTestAddress + ":", 0), 0u)
                << id << " " << r.uri;
            EXPECT_EQ(r.protocolInfo.rfind("http-get:*:", 0), 0u)
                << id << " protocolInfo " << r.protocolInfo;
        }
    }

    // The song carries its tag; the picture and the text file their names.
    std::map<std::string, const DidlObject*> byTitle;
    for (const DidlObject& item : shared)
        byTitle[item.title] = &item;
    ASSERT_TRUE(byTitle.count(kSongTag.title)) << "no item titled " << kSongTag.title;
    const DidlObject& songItem = *byTitle[kSongTag.title];
    EXPECT_EQ(songItem.creator, kSongTag.artist);
    EXPECT_EQ(songItem.upnpClass.rfind("object.item.audioItem", 0), 0u) << songItem.upnpClass;
    ASSERT_FALSE(songItem.resources.empty());
    EXPECT_EQ(songItem.resources[0].mimeType, "audio/mpeg");
    ASSERT_TRUE(byTitle.count("picture"));
    EXPECT_EQ(byTitle["picture"]->upnpClass.rfind("object.item.imageItem", 0), 0u);
    ASSERT_TRUE(byTitle.count("notes"));
    EXPECT_EQ(byTitle["notes"]->upnpClass, "object.item");
}

TEST_F(InteropTest, AFilmAndAPhotoCarryTheirValuesToTheControlPoint) {
    const std::vector<DidlObject> shared = WaitForSharedItems();
    std::map<std::string, const DidlObject*> byTitle;
    for (const DidlObject& item : shared)
        byTitle[item.title] = &item;

    // One second of 320x240 pictures with a mono tone.
    ASSERT_TRUE(byTitle.count("clip"));
    const DidlObject& clip = *byTitle["clip"];
    EXPECT_EQ(clip.upnpClass, "object.item.videoItem.movie");
    ASSERT_FALSE(clip.resources.empty());
    for (const DidlResource& r : clip.resources) {
        EXPECT_EQ(r.mimeType, "video/mp4");
        EXPECT_EQ(r.duration, 1);
        EXPECT_EQ(r.width, 320);
        EXPECT_EQ(r.height, 240);
        EXPECT_EQ(r.audioChannels, 1);
        EXPECT_EQ(r.sampleFrequency, 48000);
        EXPECT_NEAR(r.bitrate, r.size, r.size / 4) << "bytes per second of a one-second film";
    }

    ASSERT_TRUE(byTitle.count("picture"));
    const DidlObject& picture = *byTitle["picture"];
    EXPECT_EQ(picture.upnpClass, "object.item.imageItem.photo");
    EXPECT_EQ(picture.date, "2019-07-14T18:30:05");
    ASSERT_FALSE(picture.resources.empty());
    EXPECT_EQ(picture.resources[0].width, 320);
    EXPECT_EQ(picture.resources[0].dlnaProfile, "JPEG_SM");
    // The song's values stay its own.
    ASSERT_TRUE(byTitle.count(kSongTag.title));
    EXPECT_EQ(byTitle[kSongTag.title]->upnpClass, "object.item.audioItem.musicTrack");
    EXPECT_EQ(byTitle[kSongTag.title]->date, "");
}

TEST_F(InteropTest, PagesOfAContainerJoinIntoTheWholeList) {
    ASSERT_EQ(WaitForSharedItems().size(), kSharedFiles);
    for (const std::string id : {"0", "1"}) {
        std::vector<std::string> whole;
        for (const DidlObject& o : Children(id))
            whole.push_back(o.id);
        ASSERT_GE(whole.size(), 3u) << id;
        std::vector<std::string> joined;
        for (unsigned start = 0; start < whole.size(); start += 2) {
            BrowseAnswer a = cp().Browse(id, "BrowseDirectChildren", start, 2);
            std::string error;
            const std::vector<DidlObject> page = ParseDidl(a.result, &error);
            EXPECT_EQ(error, "") << id << " from " << start;
            EXPECT_EQ(a.numberReturned, page.size()) << id << " from " << start;
            EXPECT_EQ(a.totalMatches, whole.size()) << id << " from " << start;
            for (const DidlObject& o : page)
                joined.push_back(o.id);
        }
        EXPECT_EQ(joined, whole) << id;
    }
}

// A renderer's list of what it plays, as a typical DLNA renderer gives it.
const char* const kRendererSink[] = {
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3",
    "http-get:*:audio/mp4:*",
    "http-get:*:audio/ogg:*",
    "http-get:*:audio/flac:*",
    "http-get:*:video/mp4:*",
    "http-get:*:video/x-matroska:*",
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN",
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM",
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED",
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG",
    "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG",
};

// What a control point does before it sends an item to a renderer: GUPnP-AV's
// protocol-info check of the item's res against the renderer's sink list.
// Every media item passes it on the entry of its type (and DLNA profile),
// and the server's own Source list covers every res it hands out.
TEST_F(InteropTest, ItemsPassARenderersProtocolInfoCheck) {
    const std::vector<DidlObject> shared = WaitForSharedItems();
    ASSERT_EQ(shared.size(), kSharedFiles);
    std::string error;
    const std::string source = cp().GetProtocolInfoSource(&error);
    ASSERT_EQ(error, "");
    std::vector<std::string> served;
    for (size_t start = 0; start <= source.size();) {
        const size_t comma = source.find(',', start);
        served.push_back(source.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }

    struct Case {
        std::string title;
        std::string sink;  // the renderer entry it must pass on; "" none
        std::string profile;
        unsigned modeFlag;  // the transfer mode DLNA.ORG_FLAGS must name
    };
    const Case cases[] = {
        {kSongTag.title, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "MP3",
         GUPNP_DLNA_FLAGS_STREAMING_TRANSFER_MODE},
        {"clip", "http-get:*:video/mp4:*", "", GUPNP_DLNA_FLAGS_STREAMING_TRANSFER_MODE},
        {"tone", "http-get:*:audio/ogg:*", "", GUPNP_DLNA_FLAGS_STREAMING_TRANSFER_MODE},
        {"picture", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", "JPEG_SM",
         GUPNP_DLNA_FLAGS_INTERACTIVE_TRANSFER_MODE},
        {"notes", "", "", GUPNP_DLNA_FLAGS_BACKGROUND_TRANSFER_MODE},
    };
    for (const Case& c : cases) {
        const DidlObject* item = nullptr;
        for (const DidlObject& object : shared)
            if (object.title == c.title)
                item = &object;
        ASSERT_NE(item, nullptr) << c.title;
        ASSERT_FALSE(item->resources.empty()) << c.title;
        // A photo has its thumbnail as a second res, which passes on the
        // renderer's JPEG_TN entry; every other item has one res.
        const bool photo = c.title == "picture";
        ASSERT_EQ(item->resources.size(), photo ? 2u : 1u) << c.title;
        for (const DidlResource& res : item->resources) {
            ASSERT_FALSE(res.protocolInfo.empty()) << c.title << ": GUPnP-AV could not parse it";
            const bool thumbnail = photo && &res == &item->resources.back();
            const std::string sink =
                thumbnail ? "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN" : c.sink;
            const std::string profile = thumbnail ? "JPEG_TN" : c.profile;
            std::vector<std::string> passed;
            for (const char* sink : kRendererSink) {
                if (ProtocolInfoCompatible(res.protocolInfo, sink, &error))
                    passed.push_back(sink);
                EXPECT_EQ(error, "") << c.title;
            }
            if (sink.empty()) {
                EXPECT_TRUE(passed.empty()) << c.title << " " << res.protocolInfo;
            } else {
                EXPECT_NE(std::find(passed.begin(), passed.end(), sink), passed.end())
                    << c.title << " " << res.protocolInfo;
            }
            if (!profile.empty()) {
                EXPECT_EQ(res.dlnaProfile, profile) << c.title << " " << res.protocolInfo;
            }
            EXPECT_TRUE(res.byteSeek) << c.title << " " << res.protocolInfo;
            EXPECT_NE(res.dlnaFlags & c.modeFlag, 0u) << c.title << " " << res.protocolInfo;
            EXPECT_NE(res.dlnaFlags & GUPNP_DLNA_FLAGS_BACKGROUND_TRANSFER_MODE, 0u) << c.title;
            EXPECT_NE(res.dlnaFlags & GUPNP_DLNA_FLAGS_DLNA_V15, 0u) << c.title;

            bool covered = false;
            for (const std::string& entry : served)
                covered = covered || ProtocolInfoCompatible(res.protocolInfo, entry, &error);
            EXPECT_TRUE(covered) << c.title << " " << res.protocolInfo << " not in the Source list";
        }
    }
}

TEST_F(InteropTest, MediaUrlAnswersARangeRequest) {
    const std::vector<DidlObject> shared = WaitForSharedItems();
    const DidlObject* song = nullptr;
    for (const DidlObject& item : shared)
        if (item.title == kSongTag.title)
            song = &item;
    ASSERT_TRUE(song && !song->resources.empty()) << "the song did not appear";
    const std::string& url = song->resources[0].uri;
    const std::string& bytes = world->song;

    struct Case {
        std::string range;
        size_t first;
        size_t last;
    };
    const Case cases[] = {
        {"bytes=0-99", 0, 99},
        {"bytes=1000-", 1000, bytes.size() - 1},
        {"bytes=-50", bytes.size() - 50, bytes.size() - 1},
    };
    for (const Case& c : cases) {
        HttpAnswer a = ControlPoint::Get(url, {{"Range", c.range}});
        EXPECT_EQ(a.error, "") << c.range;
        EXPECT_EQ(a.status, 206u) << c.range;
        EXPECT_EQ(a.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                  std::to_string(c.last) + "/" +
                                                  std::to_string(bytes.size()))
            << c.range;
        EXPECT_TRUE(a.body == bytes.substr(c.first, c.last - c.first + 1))
            << c.range << ": " << a.body.size() << " bytes";
    }
    HttpAnswer whole = ControlPoint::Get(url, {});
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.body == bytes) << whole.body.size() << " bytes of " << bytes.size();
    EXPECT_EQ(whole.headers["content-type"], "audio/mpeg");
    EXPECT_EQ(whole.headers["content-length"], std::to_string(bytes.size()));
    EXPECT_EQ(whole.headers.count("contentfeatures.dlna.org"), 0u) << "sent unasked";
}

// A DLNA renderer asks for the content features and the streaming mode, and
// seeks with a range: the features it reads back describe the item as its res
// did, and a mode the item cannot do is refused.
TEST_F(InteropTest, MediaAnswersCarryTheDlnaFieldsARendererAsksFor) {
    const std::vector<DidlObject> shared = WaitForSharedItems();
    struct Case {
        std::string title;
        std::string mode;  // transferMode.dlna.org asked for
        unsigned status;   // 206, or 406
    };
    const Case cases[] = {
        {kSongTag.title, "Streaming", 206},   {"clip", "Streaming", 206},
        {"picture", "Interactive", 206},      {"notes", "Background", 206},
        {"picture", "Streaming", 406},        {"notes", "Streaming", 406},
        {kSongTag.title, "Interactive", 406},
    };
    for (const Case& c : cases) {
        const std::string label = c.title + " " + c.mode;
        const DidlObject* item = nullptr;
        for (const DidlObject& object : shared)
            if (object.title == c.title)
                item = &object;
        ASSERT_TRUE(item && !item->resources.empty()) << label;
        const DidlResource& res = item->resources[0];
        HttpAnswer a = ControlPoint::Get(res.uri, {{"Range", "bytes=10-19"},
                                                   {"getcontentFeatures.dlna.org", "1"},
                                                   {"transferMode.dlna.org", c.mode}});
        EXPECT_EQ(a.error, "") << label;
        EXPECT_EQ(a.status, c.status) << label;
        if (c.status != 206)
            continue;
        EXPECT_EQ(a.body.size(), 10u) << label;
        EXPECT_EQ(a.headers["content-range"].rfind("bytes 10-19/", 0), 0u) << label;
        EXPECT_EQ(a.headers["transfermode.dlna.org"], c.mode) << label;
        // The answer's features, read by GUPnP-AV, are the res's.
        const std::string answered =
            "http-get:*:" + a.headers["content-type"] + ":" + a.headers["contentfeatures.dlna.org"];
        std::string error;
        EXPECT_TRUE(ProtocolInfoCompatible(res.protocolInfo, answered, &error))
            << label << ": " << res.protocolInfo << " against " << answered;
        EXPECT_EQ(error, "") << label;
        EXPECT_EQ(a.headers["content-type"], res.mimeType) << label;
        const std::optional<DidlResource> read = ParseProtocolInfo(answered);
        ASSERT_TRUE(read.has_value()) << label << ": " << answered;
        EXPECT_EQ(read->dlnaProfile, res.dlnaProfile) << label;
        EXPECT_EQ(read->dlnaFlags, res.dlnaFlags) << label;
        EXPECT_TRUE(read->byteSeek) << label;
    }
}

// GUPnP drops a NOTIFY that arrives before it has read the SID from the
// SUBSCRIBE answer; the server sends the initial event a second later.
TEST_F(InteropTest, SubscriptionsReceiveTheInitialEvents) {
    const std::map<std::string, std::string>& events = cp().Events();
    cp().SubscribeBoth();
    EXPECT_TRUE(RunUntil([&events] { return events.size() == 4; }, 10s))
        << events.size() << " of 4 evented variables arrived; event messages accepted: " << [] {
               std::string text;
               for (const auto& [service, count] : cp().RawNotifications())
                   text += service + " " + std::to_string(count) + "; ";
               return text;
           }();
    for (const std::string& e : cp().SubscriptionErrors())
        ADD_FAILURE() << "subscription lost: " << e;
    // The evented Source is the text GetProtocolInfo answers.
    std::string error;
    const std::string source = cp().GetProtocolInfoSource(&error);
    EXPECT_EQ(error, "");
    EXPECT_NE(source.find("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3"), std::string::npos) << source;
    // SystemUpdateID counts the changes of the scan: once the shared files
    // are listed, the last evented value is the one the action answers.
    ASSERT_EQ(WaitForSharedItems().size(), kSharedFiles);
    unsigned updateId = 0;
    bool same = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 15s;
         !same && std::chrono::steady_clock::now() < deadline;) {
        updateId = cp().GetSystemUpdateID(&error);
        same = RunUntil(
            [&] {
                const auto evented = events.find("SystemUpdateID");
                return updateId > 0 && evented != events.end() &&
                       evented->second == std::to_string(updateId);
            },
            1s);
    }
    EXPECT_TRUE(same) << "GetSystemUpdateID " << updateId << ", error \"" << error << "\"";
    EXPECT_EQ(error, "");
    const std::map<std::string, std::string> expected = {
        {"SystemUpdateID", std::to_string(updateId)},
        {"SourceProtocolInfo", source},
        {"SinkProtocolInfo", ""},
        {"CurrentConnectionIDs", ""},
    };
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// Search through GUPnP's service proxy, its Result parsed by GUPnP-AV: what
// a player's search box and "all music" list ask, paged, and the faults of
// bad criteria and unknown containers.
TEST_F(InteropTest, SearchFindsTheSharedFilesAndRefusesBadRequests) {
    ASSERT_EQ(WaitForSharedItems().size(), kSharedFiles);
    std::string error;
    const std::string caps = cp().TextAction("GetSearchCapabilities", "SearchCaps", &error);
    EXPECT_EQ(error, "");
    for (const char* property : {"dc:title", "dc:creator", "upnp:class", "@refID", "res@size"})
        EXPECT_NE(("," + caps + ",").find(std::string(",") + property + ","), std::string::npos)
            << caps;

    const auto search = [](const std::string& container, const std::string& criteria,
                           unsigned start = 0, unsigned count = 0) {
        const BrowseAnswer a = cp().Search(container, criteria, start, count, "+dc:title");
        std::string parseError;
        std::vector<DidlObject> objects;
        if (a.error.empty())
            objects = ParseDidl(a.result, &parseError);
        EXPECT_EQ(a.error, "") << criteria;
        EXPECT_EQ(parseError, "") << criteria << ": " << a.result.substr(0, 600);
        EXPECT_EQ(a.numberReturned, objects.size()) << criteria;
        return std::make_pair(a, objects);
    };

    // The song and the untagged tone, by title.
    const auto [music, songs] =
        search("0", "upnp:class derivedfrom \"object.item.audioItem\" and @refID exists false");
    ASSERT_EQ(songs.size(), 2u) << Describe(music);
    EXPECT_EQ(music.totalMatches, 2u);
    EXPECT_EQ(songs[1].title, "tone");
    const DidlObject& song = songs[0];
    EXPECT_EQ(song.title, kSongTag.title);
    EXPECT_EQ(song.creator, kSongTag.artist);
    EXPECT_EQ(song.album, kSongTag.album);
    ASSERT_FALSE(song.resources.empty());
    EXPECT_EQ(song.resources[0].mimeType, "audio/mpeg");
    // The object found is the one its identifier names.
    const BrowseAnswer metadata = cp().Browse(song.id, "BrowseMetadata", 0, 0);
    std::string parseError;
    const std::vector<DidlObject> same = ParseDidl(metadata.result, &parseError);
    ASSERT_EQ(same.size(), 1u) << Describe(metadata);
    EXPECT_EQ(same[0].id, song.id);
    EXPECT_EQ(same[0].parentId, song.parentId);
    EXPECT_EQ(same[0].title, song.title);

    // The song and its folder ("Interop Media").
    EXPECT_EQ(search("0", "dc:title contains \"INTEROP\"").second.size(), 2u);
    EXPECT_EQ(
        search("0", "dc:creator = \"interop artist\" or dc:title = \"picture\"").second.size(), 2u);
    // Every folder, each with the childCount its own Browse lists.
    const auto [folders, found] = search("13", "upnp:class = \"object.container.storageFolder\"");
    ASSERT_EQ(found.size(), 3u) << Describe(folders);
    EXPECT_EQ(found[0].title, "Albums");
    EXPECT_EQ(found[1].title, "Deep");
    EXPECT_EQ(found[2].title, kFolderName);
    for (const DidlObject& folder : found)
        EXPECT_EQ(folder.childCount, static_cast<int>(Children(folder.id).size())) << folder.title;
    // The pictures below the shared folder, however deep.
    const auto [pictures, picture] =
        search(found[2].id, "upnp:class derivedfrom \"object.item.imageItem\"");
    ASSERT_EQ(picture.size(), 2u) << Describe(pictures);
    EXPECT_EQ(picture[0].title, "deep");
    EXPECT_EQ(picture[1].title, "picture");

    // Pages of everything join into the whole list.
    const auto [all, whole] = search("0", "*");
    // The three folders, the shared files and the one in Albums/Deep.
    EXPECT_EQ(all.totalMatches, 3 + kSharedFiles + 1);
    std::vector<std::string> joined;
    for (unsigned start = 0; start < whole.size(); start += 3) {
        const auto [page, objects] = search("0", "*", start, 3);
        EXPECT_EQ(page.totalMatches, whole.size());
        for (const DidlObject& o : objects)
            joined.push_back(o.id);
    }
    std::vector<std::string> ids;
    for (const DidlObject& o : whole)
        ids.push_back(o.id);
    EXPECT_EQ(joined, ids);
    for (const std::string& c : Complaints::Take())
        ADD_FAILURE() << "GUPnP complained: " << c;

    for (const auto& [container, criteria, code] :
         {std::tuple{"0", "dc:title contains", 708}, std::tuple{"0", "upnp:author = \"x\"", 708},
          std::tuple{"99999", "*", 710}, std::tuple{song.id.c_str(), "*", 710}}) {
        const BrowseAnswer a = cp().Search(container, criteria, 0, 0);
        EXPECT_NE(a.error.find(" " + std::to_string(code) + ":"), std::string::npos)
            << container << " " << criteria << ": " << a.error;
    }
    Complaints::Take();  // whatever GUPnP says about the faults it was sent
}

// The checks above are only as good as the parse behind them: what GUPnP-AV's
// recovering read would mend must still be reported.
TEST(DidlParseTest, ReportsWhatARecoveringParserWouldMend) {
    const std::string head =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"7\" parentID=\"0\" restricted=\"1\"><dc:title>";
    const std::string tail = "</dc:title><upnp:class>object.item</upnp:class></item></DIDL-Lite>";
    std::string error;
    std::vector<DidlObject> objects = ParseDidl(head + "Tom &amp; Jerry" + tail, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].title, "Tom & Jerry");

    ParseDidl(head + "Tom & Jerry" + tail, &error);
    EXPECT_NE(error, "");
    Complaints::Take();  // what the recovering read said about it
}

}  // namespace
}  // namespace kivo::test
