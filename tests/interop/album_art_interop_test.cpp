// Album art and photo thumbnails as an independent control point (GUPnP and
// GUPnP-AV) sees them: the DIDL-Lite of songs with a cover in their tags or
// in their folder, and of photos, carries upnp:albumArtURI with the JPEG_TN
// profile (in the DLNA namespace) and, for photos, a second res of that
// profile; the links fetch baseline JPEGs of at most 160 by 160 pixels with
// the DLNA fields a renderer asks for. A picture that makes no thumbnail is
// then no longer offered, and a thumbnail goes with its item.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "common/bstr_text.h"
#include "interop_suite.h"
#include "tests/support/media_files.h"
#include "tests/support/netns.h"
#include "tests/support/picture_files.h"
#include "tests/support/server_harness.h"
#include "tools/config_client.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kArtFolder = "Art Media";
constexpr const char* kAlbumFolder = "Folder Album";
// Every item of the shared tree.
constexpr size_t kArtItems = 11;

// ffmpeg's test picture (320 by 240) as the cover inside the audio file.
const std::string kCoverOptions =
    "-map 1:a -map 0:v -frames:v 1 -c:v mjpeg -disposition:v attached_pic ";

struct ArtWorld {
    ServerHarness harness;
    TempDir media;
    std::unique_ptr<tools::ConfigClient> client;
    std::unique_ptr<ControlPoint> controlPoint;

    ArtWorld() {
        const std::string root = std::string(kArtFolder) + "/";
        const std::string picture = EncodedMedia("-map 0:v -frames:v 1", "jpg");
        media.WriteFile(root + "cover.flac", EncodedMedia(kCoverOptions + "-c:a flac", "flac"));
        media.WriteFile(root + "apic.mp3",
                        EncodedMedia(kCoverOptions + "-c:a libmp3lame -id3v2_version 3", "mp3"));
        media.WriteFile(root + kAlbumFolder + "/FOLDER.JPG", picture);
        media.WriteFile(root + kAlbumFolder + "/track.mp3",
                        Mp3Bytes({"Folder Track", "", "", ""}, 40));
        media.WriteFile(root + "plain.mp3", Mp3Bytes({"Plain Song", "", "", ""}, 40));
        media.WriteFile(root + "photo.jpg", picture);
        media.WriteFile(root + "other.jpg", picture);
        // Today's photo formats, which most renderers cannot show at all:
        // their JPEG_TN thumbnail is what those show.
        media.WriteFile(root + "phone.heic", EncodeHeif(Quarters(320, 240)));
        media.WriteFile(root + "shot.avif", EncodeHeif(Quarters(320, 240), {.av1 = true}));
        media.WriteFile(root + "web.webp", EncodeWebp(Quarters(320, 240)));
        // The header and half the picture: sized, but no thumbnail.
        media.WriteFile(root + "broken.jpg", picture.substr(0, picture.size() / 2));
        // A library already on disk: files written a moment ago would wait
        // for a later pass.
        const auto past = std::filesystem::file_time_type::clock::now() - 1min;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(media.path()))
            std::filesystem::last_write_time(entry.path(), past);
        KeepRunningWhenSessionBusCloses();
        client = std::make_unique<tools::ConfigClient>(tools::BusChoice{harness.BusAddress()});
        client->AddSharedFolder(common::WidenBytes((media.path() / kArtFolder).string()));
        client->ForceUpdate();
        controlPoint = std::make_unique<ControlPoint>("kv0");
    }
    ~ArtWorld() {
        controlPoint.reset();
        client.reset();
    }
};

class AlbumArtInteropTest : public InteropSuite<ArtWorld> {
  protected:
    static std::vector<DidlObject> Children(const std::string& id) {
        const BrowseAnswer a = cp().Browse(id, "BrowseDirectChildren", 0, 0);
        std::string error;
        std::vector<DidlObject> objects = ParseDidl(a.result, &error);
        EXPECT_EQ(error, "") << id << ": " << a.result.substr(0, 600);
        return objects;
    }

    // The items of the shared tree by title, read from its folders' Browse.
    static std::map<std::string, DidlObject> Items() {
        std::map<std::string, DidlObject> items;
        std::vector<std::string> folders;
        for (const DidlObject& shared : Children("13"))
            if (shared.title == kArtFolder)
                folders.push_back(shared.id);
        for (size_t i = 0; i < folders.size(); ++i) {
            for (const DidlObject& object : Children(folders[i])) {
                if (object.container)
                    folders.push_back(object.id);
                else
                    items[object.title] = object;
            }
        }
        return items;
    }

    // Waits (bounded) until the pass has catalogued the whole tree.
    static std::map<std::string, DidlObject> WaitForItems(size_t count) {
        std::map<std::string, DidlObject> items;
        RunUntil(
            [&] {
                items = Items();
                if (items.size() == count)
                    return true;
                RunUntil([] { return false; }, 200ms);
                return false;
            },
            60s);
        EXPECT_EQ(items.size(), count) << "the shared tree did not appear within 60 s";
        return items;
    }

    // Checks the condition every 100 ms (the main context runs meanwhile)
    // until it holds or the limit passes.
    static bool Eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit) {
        for (auto waited = 0ms; !condition(); waited += 100ms) {
            if (waited >= limit)
                return false;
            RunUntil([] { return false; }, 100ms);
        }
        return true;
    }

    // The catalog key in a thumbnail link ".../Thumbnails_x/<key>/thumbnail.jpg".
    static std::string KeyOfLink(const std::string& link) {
        const size_t end = link.rfind('/');
        const size_t start = link.rfind('/', end - 1);
        return link.substr(start + 1, end - start - 1);
    }
};

TEST_F(AlbumArtInteropTest, CoversAndPhotosCarryJpegTnArtThatFetchesAsSuch) {
    const std::map<std::string, DidlObject> items = WaitForItems(kArtItems);
    struct Case {
        const char* title;
        bool art;
        bool thumbnailRes;  // a photo: a second res of JPEG_TN
    };
    const Case cases[] = {
        {"cover", true, false},         // a FLAC picture block
        {"apic", true, false},          // an ID3v2 APIC frame
        {"Folder Track", true, false},  // the folder's FOLDER.JPG
        {"FOLDER", true, true},        {"photo", true, true}, {"Plain Song", false, false},
        {"phone", true, true},         {"shot", true, true},  {"web", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(items.count(c.title));
        const DidlObject& item = items.at(c.title);
        if (!c.art) {
            EXPECT_EQ(item.albumArt, "");
            EXPECT_EQ(item.resources.size(), 1u);
            continue;
        }
        EXPECT_EQ(item.albumArtProfile, "JPEG_TN");
        ASSERT_EQ(item.albumArt.rfind(std::string("http://") + kTestAddress + ":", 0), 0u)
            << item.albumArt;
        ASSERT_EQ(item.resources.size(), c.thumbnailRes ? 2u : 1u);
        if (c.thumbnailRes) {
            const DidlResource& res = item.resources[1];
            EXPECT_EQ(res.uri, item.albumArt);
            EXPECT_EQ(res.mimeType, "image/jpeg");
            EXPECT_EQ(res.dlnaProfile, "JPEG_TN");
            std::string error;
            EXPECT_TRUE(ProtocolInfoCompatible(res.protocolInfo,
                                               "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", &error))
                << res.protocolInfo << " " << error;
        }

        HttpAnswer a = ControlPoint::Get(item.albumArt, {{"getcontentFeatures.dlna.org", "1"}});
        EXPECT_EQ(a.error, "");
        ASSERT_EQ(a.status, 200u);
        EXPECT_EQ(a.headers["content-type"], "image/jpeg");
        EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
        EXPECT_NE(a.headers["contentfeatures.dlna.org"].find("DLNA.ORG_PN=JPEG_TN"),
                  std::string::npos)
            << a.headers["contentfeatures.dlna.org"];
        EXPECT_TRUE(IsBaselineJfif(a.body));
        const std::optional<Pixels> pixels = DecodeJpeg(a.body);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, 160);  // every picture is 320 by 240
        EXPECT_EQ(pixels->height, 120);

        // Made once: the second answer is the same file, ranges and all.
        HttpAnswer range = ControlPoint::Get(item.albumArt, {{"Range", "bytes=0-9"}});
        EXPECT_EQ(range.status, 206u);
        EXPECT_EQ(range.body, a.body.substr(0, 10));
    }
}

TEST_F(AlbumArtInteropTest, ABrokenPictureLosesItsArtAndAThumbnailGoesWithItsItem) {
    std::map<std::string, DidlObject> items = WaitForItems(kArtItems);
    ASSERT_TRUE(items.count("broken") && items.count("other"));
    const std::string broken = items["broken"].albumArt;
    ASSERT_NE(broken, "") << "its header made it look like a picture";
    EXPECT_EQ(ControlPoint::Get(broken, {}).status, 404u);
    items = Items();
    EXPECT_EQ(items["broken"].albumArt, "");
    EXPECT_EQ(items["broken"].resources.size(), 1u);

    const std::string link = items["other"].albumArt;
    ASSERT_EQ(ControlPoint::Get(link, {}).status, 200u);
    const std::string file = world->harness.Home() + "/thumbnails/" + KeyOfLink(link) + ".jpg";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    std::filesystem::remove(world->media.path() / kArtFolder / "other.jpg");
    world->client->ForceUpdate();
    WaitForItems(kArtItems - 1);
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(file); }, 10s)) << file;
    EXPECT_EQ(ControlPoint::Get(link, {}).status, 404u);
}

}  // namespace
}  // namespace kivo::test
