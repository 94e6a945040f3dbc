#include "server/contentdirectory/item_resources.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

struct LineCase {
    std::string Line;
    ItemMetadata Expected;
};

ItemMetadata Meta(int64_t size, std::string ext, int32_t w, int32_t h, int32_t duration,
                  int32_t bitrate, int32_t depth, int32_t bits, int32_t freq, int32_t channels,
                  std::string protection) {
    ItemMetadata meta;
    meta.Size = size;
    meta.Extension = std::move(ext);
    meta.Width = w;
    meta.Height = h;
    meta.Duration = duration;
    meta.Bitrate = bitrate;
    meta.ColorDepth = depth;
    meta.BitsPerSample = bits;
    meta.SampleFrequency = freq;
    meta.AudioChannels = channels;
    meta.Protection = std::move(protection);
    return meta;
}

ItemMetadata WithLater(ItemMetadata meta, std::string profile, int32_t track, std::string date,
                       std::string albumArtist, std::string composer, int32_t orientation,
                       int32_t thumbnail) {
    meta.DlnaProfile = std::move(profile);
    meta.HasDlnaProfile = true;
    meta.Track = track;
    meta.Date = std::move(date);
    meta.AlbumArtist = std::move(albumArtist);
    meta.Composer = std::move(composer);
    meta.Orientation = orientation;
    meta.Thumbnail = thumbnail;
    return meta;
}

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << CaseLabel(c.Line);
}

class ReadItemMetadataTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReadItemMetadataTest, ReadsTheFields) {
    EXPECT_EQ(ReadItemMetadata(GetParam().Line), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadItemMetadataTest,
    testing::Values(LineCase{"0\n51234\njpg\n640\n480\n-1\n-1\n24\n-1\n-1\n-1\n\n",
                             Meta(51234, "jpg", 640, 480, -1, -1, 24, -1, -1, -1, "")},
                    LineCase{"0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n",
                             Meta(4000000, "mp3", -1, -1, 245, 128000, -1, -1, 44100, 2, "")},
                    // Sizes are 64-bit.
                    LineCase{"0\n5000000000\nmkv\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\nDRM\n",
                             Meta(5000000000, "mkv", -1, -1, -1, -1, -1, -1, -1, -1, "DRM")},
                    // Empty or cut short: the defaults (size 0, texts empty, numbers -1).
                    LineCase{"", Meta(0, "", -1, -1, -1, -1, -1, -1, -1, -1, "")},
                    LineCase{"0\n77\nwav", Meta(77, "wav", -1, -1, -1, -1, -1, -1, -1, -1, "")},
                    LineCase{"0\n77\nwav\n12", Meta(77, "wav", 12, -1, -1, -1, -1, -1, -1, -1, "")},
                    // A field that is not a number keeps its default.
                    LineCase{"0\nlots\nogg\nwide\n3\n",
                             Meta(0, "ogg", -1, 3, -1, -1, -1, -1, -1, -1, "")},
                    LineCase{"0\n-1\n<>\n", Meta(-1, "<>", -1, -1, -1, -1, -1, -1, -1, -1, "")},
                    // The fields of today's readers, after the first twelve.
                    LineCase{"0\n9\nflac\n-1\n-1\n61\n900000\n-1\n16\n44100\n2\n\n"
                             "\n4\n1999-03-02\nVarious\nRavel\n-1\n1\n",
                             WithLater(Meta(9, "flac", -1, -1, 61, 900000, -1, 16, 44100, 2, ""),
                                       "", 4, "1999-03-02", "Various", "Ravel", -1, 1)},
                    LineCase{"0\n9\njpg\n640\n480\n-1\n-1\n24\n-1\n-1\n-1\n\nJPEG_SM\n"
                             "-1\n2020-01-02T03:04:05\n\n\n6\n0\n",
                             WithLater(Meta(9, "jpg", 640, 480, -1, -1, 24, -1, -1, -1, ""),
                                       "JPEG_SM", -1, "2020-01-02T03:04:05", "", "", 6, 0)},
                    // The cover of the folder.
                    LineCase{"0\n9\nflac\n-1\n-1\n61\n900000\n-1\n16\n44100\n2\n\n"
                             "\n-1\n\n\n\n-1\n2\n",
                             WithLater(Meta(9, "flac", -1, -1, 61, 900000, -1, 16, 44100, 2, ""),
                                       "", -1, "", "", "", -1, 2)},
                    // A later field that is cut short keeps its default.
                    LineCase{"0\n9\nmp3\n-1\n-1\n3\n1\n-1\n-1\n1\n1\n\nMP3\ntr",
                             WithLater(Meta(9, "mp3", -1, -1, 3, 1, -1, -1, 1, 1, ""), "MP3", -1,
                                       "", "", "", -1, 0)}),
    kivo::test::PrintedName());

TEST(MakeItemResourcesTest, OneResourcePerAddressInAddressOrder) {
    catalog::CatalogRow row;
    row.Key = 120;
    row.Class = catalog::kClassAudio;
    row.Title = "Rock &amp; Roll";
    row.Creator = "Band";
    row.Deserialization = "0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n";
    const Ipv4Address addresses[] = {1, 2};
    std::vector<std::string> calls;
    const auto resources = MakeItemResources(
        row, addresses,
        [&](Ipv4Address address, std::string_view title, std::string_view creator,
            std::string_view extension) {
            std::string link = std::to_string(address) + "|" + std::string(title) + "|" +
                               std::string(creator) + "|" + std::string(extension);
            calls.push_back(link);
            return link;
        });
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].Link, "1|Rock & Roll|Band|mp3");
    EXPECT_EQ(resources[1].Link, "2|Rock & Roll|Band|mp3");
    for (const ResourceDescription& res : resources) {
        EXPECT_EQ(res.ProtocolInfo,
                  "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                  "DLNA.ORG_FLAGS=01700000000000000000000000000000");
        EXPECT_EQ(res.Duration, 245);
        EXPECT_EQ(res.Bitrate, 128000);
        EXPECT_EQ(res.Size, 4000000);
        EXPECT_EQ(res.SampleFrequency, 44100);
        EXPECT_EQ(res.AudioChannels, 2);
        EXPECT_EQ(res.Protection, "");
        EXPECT_EQ(res.Width, -1);
    }
}

TEST(MakeItemResourcesTest, AnEmptyLineStillGivesResources) {
    catalog::CatalogRow row;
    row.Key = 121;
    row.Class = catalog::kClassOther;
    row.Title = "Notes";
    const Ipv4Address addresses[] = {1};
    const auto resources = MakeItemResources(
        row, addresses, [](Ipv4Address, std::string_view, std::string_view, std::string_view) {
            return std::string("link");
        });
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].ProtocolInfo,
              "http-get:*:application/octet-stream:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=00700000000000000000000000000000");
    EXPECT_EQ(resources[0].Size, 0);
    EXPECT_EQ(resources[0].Duration, -1);
}

TEST(MakeItemResourcesTest, ContainersAndMachinesWithoutAddressesGetNone) {
    const auto link = [](Ipv4Address, std::string_view, std::string_view, std::string_view) {
        return std::string("link");
    };
    catalog::CatalogRow folder;
    folder.Class = catalog::kClassFolder;
    const Ipv4Address addresses[] = {1};
    EXPECT_TRUE(MakeItemResources(folder, addresses, link).empty());
    catalog::CatalogRow item;
    item.Class = catalog::kClassImage;
    EXPECT_TRUE(MakeItemResources(item, {}, link).empty());
}

}  // namespace
}  // namespace kivo::contentdirectory
