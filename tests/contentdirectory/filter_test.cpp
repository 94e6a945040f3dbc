/*
 * Checks how ParseFilter turns a comma-separated list of property names into a FilterMask. Each
 * case pairs a filter string with the complete mask it must give, and a single parameterized test
 * compares the two, so a new rule needs only another row.
 */
#include "server/contentdirectory/filter.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

struct FilterCase {
    std::string Filter;
    // Compared for equality, so a bit too many fails like a missing one. Zero means that no entry
    // was recognised.
    FilterMask Expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << CaseLabel(c.Filter);
}

class ParseFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(ParseFilterTest, GivesTheMask) {
    EXPECT_EQ(ParseFilter(GetParam().Filter), GetParam().Expected) << GetParam().Filter;
}

// An attribute of res brings its element along: "res@size" sets kFilterRes and kFilterSize.
// Matching by beginning can also set two bits for one entry, since "upnp:albumArtURI" begins with
// "upnp:album" and so asks for the album too. An unknown attribute still counts for its element,
// as "res@importUri" gives kFilterRes. Names without a bit, such as dc:title, add nothing and do
// not stop the entries after them. In "xdc:creator" the known name is not at the start of the
// entry, so it is not found.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseFilterTest,
    testing::Values(
        FilterCase{"", 0}, FilterCase{"*", kFilterAll}, FilterCase{"*,dc:creator", kFilterAll},
        FilterCase{"dc:creator", kFilterCreator},
        FilterCase{"dc:creator,res@size", kFilterCreator | kFilterRes | kFilterSize},
        FilterCase{"res", kFilterRes}, FilterCase{"res@duration", kFilterRes | kFilterDuration},
        FilterCase{"res@bitrate", kFilterRes | kFilterBitrate},
        FilterCase{"res@bitsPerSample", kFilterRes | kFilterBitsPerSample},
        FilterCase{"res@colorDepth", kFilterRes | kFilterColorDepth},
        FilterCase{"res@nrAudioChannels", kFilterRes | kFilterAudioChannels},
        FilterCase{"res@protection", kFilterRes | kFilterProtection},
        FilterCase{"res@resolution", kFilterRes | kFilterResolution},
        FilterCase{"res@sampleFrequency", kFilterRes | kFilterSampleFrequency},
        FilterCase{"@childCount,@searchable", kFilterChildCount | kFilterSearchable},
        FilterCase{"container@childCount", kFilterChildCount},
        FilterCase{"container@searchable", kFilterSearchable},
        FilterCase{"upnp:album,upnp:genre", kFilterAlbum | kFilterGenre},
        // Entries are recognised by their beginning.
        FilterCase{"upnp:albumArtURI", kFilterAlbum | kFilterAlbumArt},
        FilterCase{"res@importUri", kFilterRes}, FilterCase{"upnp:artist@role", kFilterArtist},
        // The properties of today's tags and photos.
        FilterCase{"dc:date,upnp:artist,upnp:author,upnp:originalTrackNumber",
                   kFilterDate | kFilterArtist | kFilterAuthor | kFilterTrackNumber},
        FilterCase{"upnp:album,upnp:albumArtURI", kFilterAlbum | kFilterAlbumArt},
        // Letter case matters only for the first character of an entry.
        FilterCase{"dc:CREATOR,res@SIZE", kFilterCreator | kFilterRes | kFilterSize},
        FilterCase{"DC:creator", 0}, FilterCase{"Res@size", 0},
        // Blanks between entries are passed over; unknown entries skipped to
        // the next comma.
        FilterCase{" dc:creator , upnp:genre", kFilterCreator | kFilterGenre},
        FilterCase{"dc:title,upnp:class,dc:creator", kFilterCreator},
        FilterCase{"xdc:creator,upnp:genre", kFilterGenre},
        // "*" counts only at the start.
        FilterCase{"dc:creator,*", kFilterCreator}),
    kivo::test::PrintedName());

}  // namespace
}  // namespace kivo::contentdirectory
