/*
 * Checks how one catalog row turns into resource descriptions, one per server address, with the
 * link text supplied by a callback. The rows are filled in by hand and the callbacks echo or
 * ignore their arguments, so only the mapping is compared: the stored line to numbers, and the
 * row's class and file type to the protocol information. The last test covers the inputs that give
 * an empty list.
 */
#include "server/contentdirectory/item_resources.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

TEST(MakeItemResourcesTest, OneResourcePerAddressInAddressOrder) {
    catalog::CatalogRow row;
    row.Key = 120;
    row.Class = catalog::kClassAudio;
    row.Title = "Rock &amp; Roll";
    row.Creator = "Band";
    // The line is positional, one value per newline: size 4000000, extension mp3, duration 245,
    // bitrate 128000, sample frequency 44100, 2 channels. An absent number is held as -1, and
    // Width is handed on as that -1.
    row.Deserialization = "0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n";
    const Ipv4Address addresses[] = {1, 2};
    std::vector<std::string> calls;
    const auto resources = MakeItemResources(
        row, addresses,
        [&](Ipv4Address address, std::string_view title, std::string_view creator,
            std::string_view extension) {
            // Joining the arguments lets the Link comparisons also prove that the title arrives
            // unescaped (&amp; as &).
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
    // With no stored line the defaults differ: size reads as 0, duration as -1.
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
    // Resources are made per address, so an empty address list leaves nothing to describe.
    EXPECT_TRUE(MakeItemResources(item, {}, link).empty());
}

}  // namespace
}  // namespace kivo::contentdirectory
