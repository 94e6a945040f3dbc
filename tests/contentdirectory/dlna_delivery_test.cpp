/*
 * Checks how an item's class and stored metadata line turn into DLNA delivery data: protocolInfo,
 * content features, MIME type and transfer modes. Small helpers build the stored lines and the
 * expected strings, a case table sends them through ReadStoredMetadataLine and DescribeDelivery,
 * and shorter tests cover feature strings and mode names. The last test ties both ends together:
 * it splits the list the server announces and looks there for what DescribeDelivery reports across
 * the media type table, so the two have to change together.
 */
#include "server/contentdirectory/dlna_delivery.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/metadata/media_type_table.h"
#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

// The three values differ only in their leading digits: next to the background value, the
// streaming one has 0x01000000 more in its first eight digits and the interactive one 0x00800000
// more.
constexpr const char* kStreamingFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kInteractiveFlags = "DLNA.ORG_FLAGS=00F00000000000000000000000000000";
constexpr const char* kBackgroundFlags = "DLNA.ORG_FLAGS=00700000000000000000000000000000";

// A stored line with its first twelve fields (as written before profiles
// were), and one with the profile field after them.
std::string OldLine(const std::string& extension, int width, int height) {
    // Fields are told apart by position alone, one to a line, so their order matters. The twelfth
    // is empty but still ends in a newline, which lets NewLine append the profile directly as the
    // thirteenth.
    return "0\n1000\n" + extension + "\n" + std::to_string(width) + "\n" + std::to_string(height) +
           "\n-1\n-1\n-1\n-1\n-1\n-1\n\n";
}
std::string NewLine(const std::string& extension, int width, int height,
                    const std::string& profile) {
    // An empty profile still takes up a line of its own, so the field is present but blank. In
    // OldLine it is absent, and the results differ: mp3 gets no profile here, but MP3 there.
    return OldLine(extension, width, height) + profile + "\n-1\n\n\n\n-1\n0\n";
}

struct DeliveryCase {
    std::string Label;
    int32_t Class;
    std::string Line;
    // When empty, the test expects empty content features too, while Modes is still compared.
    std::string ProtocolInfo;
    TransferModes Modes;
};

// googletest finds this through argument-dependent lookup, so it must stay in the namespace of
// DeliveryCase; otherwise failures would print the struct as raw bytes.
void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class DescribeDeliveryTest : public testing::TestWithParam<DeliveryCase> {};

TEST_P(DescribeDeliveryTest, FormsProtocolInfoAndContentFeaturesAlike) {
    const DeliveryCase& c = GetParam();
    const ItemDelivery delivery =
        DescribeDelivery(c.Class, catalog::ReadStoredMetadataLine(c.Line));
    EXPECT_EQ(delivery.protocolInfo, c.ProtocolInfo);
    EXPECT_EQ(delivery.modes, c.Modes);
    // The header carries exactly the fourth field of the res protocolInfo.
    const size_t fourth = c.ProtocolInfo.empty() ? std::string::npos : c.ProtocolInfo.find(':', 9);
    // Despite its name, fourth holds the position of the second colon: in
    // "http-get:*:audio/mpeg:DLNA..." the first is at 8, and the search from 9 finds the one at
    // 10. The next search finds 21, after the MIME type, so the expected header value starts at
    // 22. This relies on the MIME type having no colon.
    EXPECT_EQ(delivery.contentFeatures,
              fourth == std::string::npos
                  ? std::string()
                  : c.ProtocolInfo.substr(c.ProtocolInfo.find(':', fourth + 1) + 1));
}

// These sets are compared whole, so an extra mode fails a case just as a missing one does.
// Background transfer belongs to all three.
constexpr TransferModes kAv = kStreamingTransfer | kBackgroundTransfer;
constexpr TransferModes kPicture = kInteractiveTransfer | kBackgroundTransfer;
constexpr TransferModes kFile = kBackgroundTransfer;

std::string Info(const std::string& mime, const std::string& pn, const char* flags) {
    // Without a profile the whole DLNA.ORG_PN parameter goes, including its semicolon, rather than
    // staying with an empty value. The order of the parameters counts, because the tests compare
    // complete strings.
    return "http-get:*:" + mime + ":" + (pn.empty() ? "" : "DLNA.ORG_PN=" + pn + ";") +
           "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + flags;
}

// The stored profiles differ from what the fallback would give, so a case cannot pass by accident:
// jpg at 640x480 stores JPEG_LRG, while the old line of that size yields JPEG_SM. The sizes
// 160x160 and 4096x4096 still fit their profiles, and 4097x100 shows that one side over the limit
// is enough to lose the profile. Modes follow the class and not the MIME type, as the m3u case of
// class 7 shows. googletest needs a distinct name for each case.
INSTANTIATE_TEST_SUITE_P(
    Items, DescribeDeliveryTest,
    testing::Values(
        // The profile the reader stored wins, also when it is none.
        DeliveryCase{"mp3 stored MP3X", 5, NewLine("mp3", -1, -1, "MP3X"),
                     Info("audio/mpeg", "MP3X", kStreamingFlags), kAv},
        DeliveryCase{"mp3 stored none", 5, NewLine("mp3", -1, -1, ""),
                     Info("audio/mpeg", "", kStreamingFlags), kAv},
        DeliveryCase{"mp4 stored AVC", 6, NewLine("mp4", 720, 576, "AVC_MP4_MP_SD_AAC_MULT5"),
                     Info("video/mp4", "AVC_MP4_MP_SD_AAC_MULT5", kStreamingFlags), kAv},
        DeliveryCase{"jpg stored JPEG_LRG", 4, NewLine("jpg", 640, 480, "JPEG_LRG"),
                     Info("image/jpeg", "JPEG_LRG", kInteractiveFlags), kPicture},
        // Lines written before profiles were: from the MIME type and the size.
        DeliveryCase{"mp3 old line", 5, OldLine("mp3", -1, -1),
                     Info("audio/mpeg", "MP3", kStreamingFlags), kAv},
        DeliveryCase{"MP3 old line", 5, OldLine("MP3", -1, -1),
                     Info("audio/mpeg", "MP3", kStreamingFlags), kAv},
        DeliveryCase{"jpg 160x160", 4, OldLine("jpg", 160, 160),
                     Info("image/jpeg", "JPEG_TN", kInteractiveFlags), kPicture},
        DeliveryCase{"jpg 640x480", 4, OldLine("jpg", 640, 480),
                     Info("image/jpeg", "JPEG_SM", kInteractiveFlags), kPicture},
        DeliveryCase{"jpeg 1024x768", 4, OldLine("jpeg", 1024, 768),
                     Info("image/jpeg", "JPEG_MED", kInteractiveFlags), kPicture},
        DeliveryCase{"jpg 4096x4096", 4, OldLine("jpg", 4096, 4096),
                     Info("image/jpeg", "JPEG_LRG", kInteractiveFlags), kPicture},
        DeliveryCase{"jpg 4097x100", 4, OldLine("jpg", 4097, 100),
                     Info("image/jpeg", "", kInteractiveFlags), kPicture},
        DeliveryCase{"jpg size unknown", 4, OldLine("jpg", -1, -1),
                     Info("image/jpeg", "", kInteractiveFlags), kPicture},
        DeliveryCase{"png 100x160", 4, OldLine("png", 100, 160),
                     Info("image/png", "PNG_TN", kInteractiveFlags), kPicture},
        DeliveryCase{"png 1920x1080", 4, OldLine("png", 1920, 1080),
                     Info("image/png", "PNG_LRG", kInteractiveFlags), kPicture},
        DeliveryCase{"wav old line", 5, OldLine("wav", -1, -1),
                     Info("audio/wav", "", kStreamingFlags), kAv},
        // Items that are no media are fetched, not played.
        DeliveryCase{"txt", 7, OldLine("txt", -1, -1), Info("text/plain", "", kBackgroundFlags),
                     kFile},
        DeliveryCase{"m3u file", 7, OldLine("m3u", -1, -1),
                     Info("audio/x-mpegurl", "", kBackgroundFlags), kFile},
        DeliveryCase{"no extension", 7, OldLine("<>", -1, -1),
                     Info("application/octet-stream", "", kBackgroundFlags), kFile},
        DeliveryCase{"unknown extension", 7, OldLine("xyz", -1, -1),
                     Info("application/octet-stream", "", kBackgroundFlags), kFile},
        // A table row without protocolInfo stays without.
        DeliveryCase{"dvr-ms", 6, OldLine("dvr-ms", -1, -1), "", kAv},
        // A line that is empty or cut short: the default type.
        DeliveryCase{"empty line", 7, "", Info("application/octet-stream", "", kBackgroundFlags),
                     kFile}),
    kivo::test::PrintedName());

TEST(DlnaFeaturesTest, FlagsFollowTheModes) {
    // The strings are written out here instead of using Info and the flag constants, so a slip in
    // those helpers cannot hide a wrong result.
    EXPECT_EQ(DlnaFeatures("MP3", kAv),
              "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(DlnaFeatures("", kPicture),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000");
    EXPECT_EQ(DlnaFeatures("", kFile),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00700000000000000000000000000000");
}

// A thumbnail is a picture made of the item: converted content.
TEST(DlnaFeaturesTest, AThumbnailIsAConvertedJpegTnPicture) {
    // DLNA.ORG_CI=1 sets this apart from the strings DescribeDelivery is tested for, which carry
    // CI=0. The flags are those of an ordinary picture.
    EXPECT_EQ(ThumbnailFeatures(),
              "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1;"
              "DLNA.ORG_FLAGS=00F00000000000000000000000000000");
}

TEST(TransferModeTest, ModesOfEachClassAndTheirNames) {
    EXPECT_EQ(TransferModesOfClass(catalog::kClassAudio), kAv);
    EXPECT_EQ(TransferModesOfClass(catalog::kClassVideo), kAv);
    EXPECT_EQ(TransferModesOfClass(catalog::kClassImage), kPicture);
    EXPECT_EQ(TransferModesOfClass(catalog::kClassOther), kFile);
    struct Case {
        const char* text;
        std::optional<TransferMode> mode;
    };
    // Letter case and surrounding blanks are ignored, but the rest has to be exactly one mode
    // name. A beginning such as "Stream" or a list of two valid names gives no mode.
    const Case cases[] = {
        {"Streaming", kStreamingTransfer},
        {"streaming", kStreamingTransfer},
        {" Interactive ", kInteractiveTransfer},
        {"BACKGROUND", kBackgroundTransfer},
        {"", std::nullopt},
        {"Stream", std::nullopt},
        {"Streaming,Background", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseTransferMode(c.text), c.mode) << c.text;
}

// Empty parts are kept: "a," gives "a" and "", and an empty list gives one empty part. A stray
// comma in the served list therefore fails the prefix check below. For the last part comma is
// npos, and substr cuts the huge count to what is left.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        parts.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// Expects the four fields of a protocolInfo. In "http-get:*:image/png:*" the second colon is at 10
// and the third at 20, so 20 - 10 - 1 = 9 characters are taken from position 11.
std::string MimeOf(const std::string& protocolInfo) {
    const size_t second = protocolInfo.find(':', protocolInfo.find(':') + 1);
    return protocolInfo.substr(second + 1, protocolInfo.find(':', second + 1) - second - 1);
}

// GetProtocolInfo's Source names everything the server serves: every MIME
// type of the table and the default, each once with any features, and every
// protocolInfo a res of any table extension can carry is matched by one of
// its entries (same type, and the same profile where the entry names one).
TEST(ServedProtocolInfoTest, NamesEveryTypeAndEveryProfileTheItemsCarry) {
    const std::vector<std::string> entries = Split(ServedProtocolInfo());
    // A set drops duplicates, so equal sizes prove that no entry is repeated. Later checks use it
    // for exact lookups.
    std::set<std::string> unique(entries.begin(), entries.end());
    EXPECT_EQ(unique.size(), entries.size()) << ServedProtocolInfo();
    std::set<std::string> anyFeatures;
    for (const std::string& entry : entries) {
        EXPECT_EQ(entry.rfind("http-get:*:", 0), 0u) << entry;
        // The length check comes first because size() - 2 would wrap around for a shorter entry.
        // Entries naming a profile do not end in ":*" and stay out of anyFeatures.
        if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, ":*") == 0)
            anyFeatures.insert(MimeOf(entry));
    }
    for (const metadata::MediaTypeRow& row : metadata::MediaTypeTable::Rows()) {
        if (!row.protocolInfo.empty()) {
            EXPECT_TRUE(anyFeatures.count(std::string(row.mimeType))) << row.extension;
        }
    }
    EXPECT_TRUE(anyFeatures.count("application/octet-stream"));
    // The lookup is exact, so a served entry has to end right after the profile name, without the
    // OP, CI and FLAGS parameters.
    for (const char* named :
         {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM",
          "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG"})
        EXPECT_TRUE(unique.count(named)) << named;

    // The profiles the readers store, under the types their files are sent as.
    for (const auto& [extension, profile] :
         std::initializer_list<std::pair<const char*, const char*>>{
             {"m4a", "AAC_ISO_320"},
             {"m4a", "HEAAC_L2_ISO"},
             {"aac", "AAC_ADTS_320"},
             {"wma", "WMABASE"},
             {"mp4", "AVC_MP4_MP_SD_AAC_MULT5"},
             {"mp4", "AVC_MP4_BL_CIF30_AAC_940"},
             {"m4v", "AVC_MP4_HP_HD_AAC"},
             {"mp4", "MPEG4_P2_MP4_ASP_AAC"},
             {"ts", "MPEG_TS_SD_EU_ISO"},
             {"ts", "AVC_TS_MP_HD_AC3_ISO"},
             {"m2ts", "AVC_TS_MP_SD_AAC_MULT5_T"},
             {"mts", "MPEG_TS_HD_NA_T"},
             {"mpg", "MPEG_PS_PAL"},
             {"vob", "MPEG_PS_NTSC"},
             {"mpeg", "MPEG1"},
         }) {
        // Only the MIME type is read from this result, so the video class and the 1x1 size serve
        // for the audio extensions as well.
        const ItemDelivery delivery =
            DescribeDelivery(catalog::kClassVideo,
                             catalog::ReadStoredMetadataLine(NewLine(extension, 1, 1, profile)));
        EXPECT_TRUE(unique.count("http-get:*:" + delivery.mimeType + ":DLNA.ORG_PN=" + profile))
            << extension << " " << profile;
    }

    for (const metadata::MediaTypeRow& row : metadata::MediaTypeTable::Rows()) {
        // The sizes reach different picture profiles: for jpg, 100 lies within the 160x160 case
        // above, and 2000 between the 1024x768 and 4096x4096 ones.
        for (int size : {100, 600, 2000}) {
            // Drops the first character, as the stored lines in these tests hold the extension
            // without a leading dot. An empty extension in the table would make substr throw.
            const std::string extension(row.extension.substr(1));
            const ItemDelivery delivery =
                DescribeDelivery(catalog::kClassImage,
                                 catalog::ReadStoredMetadataLine(OldLine(extension, size, size)));
            if (delivery.protocolInfo.empty())
                continue;
            const size_t pn = delivery.contentFeatures.find("DLNA.ORG_PN=");
            // "DLNA.ORG_PN=" is 12 characters long. With "DLNA.ORG_PN=JPEG_TN;" pn is 0 and the
            // semicolon is at 19, so 19 - 0 - 12 = 7 characters remain: JPEG_TN.
            const std::string profile =
                pn == std::string::npos
                    ? ""
                    : delivery.contentFeatures.substr(
                          pn + 12, delivery.contentFeatures.find(';', pn) - pn - 12);
            const std::string head = "http-get:*:" + delivery.mimeType + ":";
            // The entry for any features is required even when a profile is found; the named entry
            // comes on top of it.
            EXPECT_TRUE(unique.count(head + "*")) << extension;
            if (!profile.empty()) {
                EXPECT_TRUE(unique.count(head + "DLNA.ORG_PN=" + profile))
                    << extension << " " << size;
            }
        }
    }
}

}  // namespace
}  // namespace kivo::contentdirectory
