// The DIDL-Lite of today's films, photos and songs, as GUPnP-AV reads it: each
// fixture is read by the server's readers, stored as a row stores it and
// described as Browse describes it, and the values GUPnP-AV finds in the
// document are the file's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control_point.h"
#include "server/contentdirectory/didl_lite.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/library/property_line.h"
#include "server/metadata/metadata_extraction.h"
#include "server/net/text_codec.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/visual_fixtures.h"

namespace kivo::test {
namespace {

namespace cd = contentdirectory;
namespace keys = metadata::keys;

// The media links of the file server, reduced to a fixed address.
class LinkProducer : public cd::ResourceProducer {
  public:
    // Neither the address nor the third callback argument goes into the link, so the text depends
    // on the title and extension alone.
    std::vector<cd::ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const cd::Ipv4Address> addresses) const override {
        return cd::MakeItemResources(
            row, addresses,
            [](cd::Ipv4Address, std::string_view title, std::string_view, std::string_view ext) {
                return "http://10.77.0.1:8200/MediaItems/" + std::string(title) + "." +
                       std::string(ext);
            });
    }
};

// The document a control point gets for one file's row.
DidlObject DescribeFile(const std::string& path, std::string* error) {
    // The row is filled by hand from the file's properties, so no catalog or running server is
    // needed. Key and ParentKey are arbitrary fixed numbers.
    const metadata::MediaPropertySet set = metadata::CreateMediaPropertySet(path);
    catalog::CatalogRow row;
    row.Key = 20;
    row.ParentKey = 14;
    row.Class = set.GetNumber(keys::kItemClass, catalog::kClassOther);
    // A song title wins over the general title, and the artist over the creator on the next line;
    // the second value is only the fallback.
    row.Title = set.GetText(keys::kSongTitle, set.GetText(keys::kTitle));
    row.Creator = set.GetText(keys::kArtist, set.GetText(keys::kCreator));
    // Beyond class, title and creator, what was read gets into the row only through this line, so
    // a value lost in storing it shows up as a failed expectation.
    row.Deserialization = catalog::FormatStoredMetadataLine(library::StoredMetadataLineFrom(set));
    row.Path = path;
    cd::ResourceProducerTable producers;
    producers.RegisterProducer(std::make_shared<LinkProducer>());
    // The address in LinkProducer's link with its first byte lowest: 0x0A is 10, 0x4D is 77, then
    // 0 and 1.
    const cd::Ipv4Address address = 0x01004D0A;
    const cd::ObjectDescription object =
        cd::DescribeRow(row, cd::ObjectRef{}, cd::BrowseKind::Children, producers, {&address, 1});
    const cd::SerializedObject fragment = cd::SerializeObject(object, cd::kFilterAll);
    // An ASSERT cannot be used here because it returns without a value, so a failure is recorded
    // and the function goes on.
    EXPECT_TRUE(fragment.Ok()) << fragment.Reason;
    // The Result argument, unescaped once as the SOAP layer does.
    const std::string document = kivo::net::NetXmlUnescape(
        std::string(cd::kDidlLiteOpening) + fragment.Text + std::string(cd::kDidlLiteClosing));
    const std::vector<DidlObject> objects = ParseDidl(document, error);
    EXPECT_EQ(objects.size(), 1u) << document;
    // front() on an empty vector is undefined, so a default object is returned and the caller's
    // checks still run.
    return objects.empty() ? DidlObject{} : objects.front();
}

constexpr const char* kMovie = "object.item.videoItem.movie";
constexpr const char* kPhoto = "object.item.imageItem.photo";
constexpr const char* kTrack = "object.item.audioItem.musicTrack";

// One row of the table below, filled by position: swapping width and height still compiles. In the
// numbers -1 means the document gives no value, and an empty date or profile means none is
// expected.
struct Expected {
    const char* file;
    const char* upnpClass;
    int width;
    int height;
    // In whole seconds; also the divisor for a film's expected bitrate.
    long duration;
    int channels;
    const char* date;
    const char* mimeType;
    const char* profile;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Expected. Failures then name the file.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << e.file;
}

class MediaDidlTest : public ::testing::TestWithParam<Expected> {};

TEST_P(MediaDidlTest, GupnpReadsTheValuesOfTheFile) {
    const Expected& e = GetParam();
    // Both fixture sets are asked by name, the visual one first, so it wins if a name is in both.
    std::string path = VisualFixtures::Get().Path(e.file);
    if (path.empty())
        path = MediaFixtures::Get().Path(e.file);
    ASSERT_FALSE(path.empty()) << "no fixture " << e.file;
    std::string error;
    const DidlObject item = DescribeFile(path, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(item.upnpClass, e.upnpClass);
    EXPECT_EQ(item.date, e.date);
    // This must stop the test, since resources[0] is read next.
    ASSERT_EQ(item.resources.size(), 1u);
    const DidlResource& res = item.resources[0];
    // GUPnP-AV gives 0 for a resource without a resolution.
    EXPECT_EQ(res.width > 0 ? res.width : -1, e.width);
    EXPECT_EQ(res.height > 0 ? res.height : -1, e.height);
    // Unlike the sizes above, duration and channels are compared unmapped, so a missing one must
    // arrive as -1.
    EXPECT_EQ(res.duration, e.duration);
    EXPECT_EQ(res.audioChannels, e.channels);
    EXPECT_EQ(res.mimeType, e.mimeType);
    EXPECT_EQ(res.dlnaProfile, e.profile);
    EXPECT_EQ(res.size, static_cast<long long>(std::filesystem::file_size(path)));
    // The string_view makes this compare text rather than pointers, and the duration test prevents
    // division by zero or -1. A film of 400000 bytes and 2 seconds should give 200000, give or
    // take 50001.
    if (e.duration > 0 && e.upnpClass == std::string_view(kMovie)) {
        // Bytes per second of the whole film.
        EXPECT_NEAR(res.bitrate, res.size / e.duration, res.size / e.duration / 4 + 1);
    } else if (e.duration > 0) {
        EXPECT_GT(res.bitrate, 0);  // the sound's own rate
    }
}

constexpr int kW = kFilmWidth;
constexpr int kH = kFilmHeight;
constexpr long kS = kFilmSeconds;

// The rotated film expects height and width exchanged. The cut files keep their class, MIME type
// and size but lose dimensions, duration and date. Tests are numbered by position, so inserting a
// row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    TodaysMedia, MediaDidlTest,
    ::testing::Values(
        Expected{"tagged.mp4", kMovie, kW, kH, kS, 2, "", "video/mp4", "AVC_MP4_MP_SD_AAC_MULT5"},
        Expected{"rotated.mp4", kMovie, kH, kW, kS, 2, "", "video/mp4", "AVC_MP4_MP_SD_AAC_MULT5"},
        Expected{"tagged.mkv", kMovie, kW, kH, kS, 2, "", "video/x-matroska", ""},
        Expected{"tagged.webm", kMovie, kW, kH, kS, 2, "", "video/webm", ""},
        Expected{"tagged.ts", kMovie, kW, kH, kS, 2, "", "video/mpeg", "MPEG_TS_SD_EU_ISO"},
        Expected{"tagged.m2ts", kMovie, kW, kH, kS, 2, "", "video/vnd.dlna.mpeg-tts",
                 "AVC_TS_MP_SD_AAC_MULT5_T"},
        Expected{"tagged.mpg", kMovie, 352, 288, kS, 2, "", "video/mpeg", "MPEG_PS_PAL"},
        Expected{"tagged.avi", kMovie, kW, kH, kS, 2, "", "video/x-msvideo", ""},
        Expected{"tagged.mov", kMovie, kW, kH, kS, 2, "", "video/quicktime", ""},
        Expected{"tagged.3gp", kMovie, kW, kH, kS, 1, "", "video/3gpp", ""},
        Expected{"tagged.ogv", kMovie, kW, kH, kS, 2, "", "video/ogg", ""},
        Expected{"tagged.flv", kMovie, kW, kH, kS, 2, "", "video/x-flv", ""},
        Expected{"tagged.wmv", kMovie, kW, kH, kS, 2, "", "video/x-ms-wmv", ""},
        Expected{"tagged.m4v", kMovie, kW, kH, kS, 2, "", "video/mp4", "AVC_MP4_BL_CIF30_AAC_940"},
        Expected{"cut-tagged.mp4", kMovie, -1, -1, -1, -1, "", "video/mp4", ""},
        Expected{"exif.jpg", kPhoto, kW, kH, -1, -1, kExifDateTaken, "image/jpeg", "JPEG_SM"},
        Expected{"exif.heic", kPhoto, kHeicWidth, kHeicHeight, -1, -1, kExifDateTaken, "image/heic",
                 ""},
        Expected{"plain.heic", kPhoto, kHeicWidth, kHeicHeight, -1, -1, "", "image/heic", ""},
        Expected{"tagged.webp", kPhoto, kW, kH, -1, -1, "", "image/webp", ""},
        Expected{"tagged.avif", kPhoto, kW, kH, -1, -1, "", "image/avif", ""},
        Expected{"cut-exif.heic", kPhoto, -1, -1, -1, -1, "", "image/heic", ""},
        Expected{"tagged.mka", kTrack, -1, -1, kS, 2, kFixtureDate, "audio/x-matroska", ""},
        Expected{"tagged.aac", kTrack, -1, -1, kS, 2, kFixtureDate, "audio/aac", "AAC_ADTS_320"},
        Expected{"tagged.flac", kTrack, -1, -1, 1, 1, kFixtureDate, "audio/flac", ""},
        Expected{"tagged.opus", kTrack, -1, -1, 1, 1, kFixtureDate, "audio/ogg", ""}));

}  // namespace
}  // namespace kivo::test
