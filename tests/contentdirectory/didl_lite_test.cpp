/*
 * Checks the path from a catalog row to the DIDL-Lite text of a browse answer. DescribeRow and
 * DescribeGroup turn rows into an ObjectDescription, with resources and album art taken from the
 * producers in a ResourceProducerTable, and SerializeObject writes that description under a filter
 * mask from ParseFilter. Full results are compared as exact strings, so a change in the order of
 * elements or attributes, in line breaks or in escaping fails here. The markup is escaped once and
 * the values inside it twice, because the text travels as a string inside another XML document.
 * The smaller helpers for class codes, durations, escaping and child counts are also tested alone.
 */
#include "server/contentdirectory/didl_lite.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "server/contentdirectory/resource_producer.h"

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

// The values are picked so that each conversion shows in the output: 245 seconds become 00:04:05,
// the bit rate 128000 is written as 16000 (divided by 8, so bytes per second), and the & in the
// link must be escaped while its %20 stays as it is.
ResourceDescription Mp3Resource() {
    ResourceDescription res;
    res.Link = "http://10.77.0.1:50000/HttpItems_1/120/Band%20-%20Rock%20&%20Roll.mp3";
    res.ProtocolInfo = "http-get:*:audio/mpeg:*";
    res.Duration = 245;
    res.Bitrate = 128000;
    // Larger than 4294967295, so a size cut to 32 bits anywhere on the way would change the
    // expected text.
    res.Size = 5000000000;
    res.SampleFrequency = 44100;
    res.AudioChannels = 2;
    res.Protection = "";
    return res;
}

// The valid item that many tests start from. It is returned by value, so each test can change its
// own copy. No reference, tag properties or album art are set, which is why they do not appear in
// the expected texts even when the filter asks for everything.
ObjectDescription AudioItem() {
    ObjectDescription item;
    item.Id = "6/120";
    item.ParentId = "6";
    item.Title = "Rock & Roll";
    item.Creator = "Band";
    item.Album = "Hits";
    item.ClassCode = 0x02000001;
    item.Resources.push_back(Mp3Resource());
    return item;
}

// Pins the full layout: title and class first, then creator, album and the resource. Within res,
// protocolInfo comes first and the other attributes follow in alphabetical order. The & of the
// title turns into &amp;amp;, once for the inner document and once for the outer one, while the
// tags themselves are escaped a single time.
TEST(SerializeObjectTest, WritesEveryPropertyForTheFilterStar) {
    const SerializedObject out = SerializeObject(AudioItem(), ParseFilter("*"));
    ASSERT_TRUE(out.Ok()) << out.Reason;
    EXPECT_EQ(
        out.Text,
        "\r\n&lt;item id=&quot;6/120&quot; parentID=&quot;6&quot; restricted=&quot;1&quot;&gt;"
        "\r\n&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"
        "\r\n&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"
        "\r\n&lt;dc:creator&gt;Band&lt;/dc:creator&gt;"
        "\r\n&lt;upnp:album&gt;Hits&lt;/upnp:album&gt;"
        "\r\n&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:*&quot;"
        " bitrate=&quot;16000&quot; duration=&quot;00:04:05&quot;"
        " nrAudioChannels=&quot;2&quot; protection=&quot;&quot;"
        " sampleFrequency=&quot;44100&quot; size=&quot;5000000000&quot;&gt;"
        "http://10.77.0.1:50000/HttpItems_1/120/Band%20-%20Rock%20&amp;amp;%20Roll.mp3"
        "&lt;/res&gt;"
        "\r\n&lt;/item&gt;");
}

// Adds the tag properties to the audio item and drops its resource, so that the last tag property
// stands right before the closing item tag. The angle brackets in the album artist make the double
// escaping visible in an element that also has a role attribute.
ObjectDescription TaggedTrack() {
    ObjectDescription item = AudioItem();
    item.ClassCode = 0x02020001;
    item.Resources.clear();
    item.Date = "2004-05-06";
    item.Artist = "Band";
    item.AlbumArtist = "Various <Artists>";
    item.Composer = "Ravel";
    item.OriginalTrackNumber = 7;
    return item;
}

// Fixes the order of the tag properties after the album: date, artist, album artist, composer,
// track number. The album artist is a second upnp:artist element and the composer an upnp:author
// element, each told apart by its role attribute.
TEST(SerializeObjectTest, TagPropertiesFollowTheAlbum) {
    const SerializedObject out = SerializeObject(TaggedTrack(), kFilterAll);
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(
        out.Text,
        "\r\n&lt;item id=&quot;6/120&quot; parentID=&quot;6&quot; restricted=&quot;1&quot;&gt;"
        "\r\n&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"
        "\r\n&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
        "\r\n&lt;dc:creator&gt;Band&lt;/dc:creator&gt;"
        "\r\n&lt;upnp:album&gt;Hits&lt;/upnp:album&gt;"
        "\r\n&lt;dc:date&gt;2004-05-06&lt;/dc:date&gt;"
        "\r\n&lt;upnp:artist&gt;Band&lt;/upnp:artist&gt;"
        "\r\n&lt;upnp:artist role=&quot;AlbumArtist&quot;&gt;Various &amp;lt;Artists&amp;gt;"
        "&lt;/upnp:artist&gt;"
        "\r\n&lt;upnp:author role=&quot;Composer&quot;&gt;Ravel&lt;/upnp:author&gt;"
        "\r\n&lt;upnp:originalTrackNumber&gt;7&lt;/upnp:originalTrackNumber&gt;"
        "\r\n&lt;/item&gt;");
}

// One filter name can stand for an element with a role: upnp:artist also lets the album artist
// through, and upnp:author brings the composer. The cases search for fragments instead of
// comparing the whole text, so they do not depend on layout.
TEST(SerializeObjectTest, TagPropertiesOnlyAsTheFilterAsks) {
    struct Case {
        const char* filter;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"", {}, {"dc:date", "upnp:artist", "upnp:author", "upnp:originalTrackNumber"}},
        {"dc:date", {"dc:date"}, {"upnp:artist", "upnp:author", "upnp:originalTrackNumber"}},
        {"upnp:artist", {"upnp:artist&gt;", "role=&quot;AlbumArtist"}, {"dc:date", "upnp:author"}},
        {"upnp:author,upnp:originalTrackNumber",
         {"upnp:author", "upnp:originalTrackNumber"},
         {"dc:date", "upnp:artist"}},
    };
    for (const Case& c : cases) {
        const std::string text = SerializeObject(TaggedTrack(), ParseFilter(c.filter)).Text;
        for (const char* part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << c.filter << ": " << part;
        for (const char* part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << c.filter << ": " << part;
    }
    // A track number of 0 or less is none.
    ObjectDescription noTrack = TaggedTrack();
    noTrack.OriginalTrackNumber = 0;
    EXPECT_EQ(SerializeObject(noTrack, kFilterAll).Text.find("originalTrackNumber"),
              std::string::npos);
}

// The element declares the dlna namespace itself, because its profileID attribute uses that
// prefix. The link is escaped like other values, so the & between a and b becomes &amp;amp;.
TEST(SerializeObjectTest, AlbumArtFollowsTheTagPropertiesWithItsProfile) {
    ObjectDescription item = TaggedTrack();
    item.AlbumArtUri = "http://10.77.0.1:50000/Thumbnails_4/120/thumbnail.jpg?a&b";
    const std::string art =
        "\r\n&lt;upnp:albumArtURI xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot; "
        "dlna:profileID=&quot;JPEG_TN&quot;&gt;"
        "http://10.77.0.1:50000/Thumbnails_4/120/thumbnail.jpg?a&amp;amp;b"
        "&lt;/upnp:albumArtURI&gt;";
    const std::string text = SerializeObject(item, kFilterAll).Text;
    // The searched text includes the end of the track number before the link and the closing item
    // tag after it, so this checks the position of the album art and not just its presence.
    EXPECT_NE(text.find("&lt;/upnp:originalTrackNumber&gt;" + art + "\r\n&lt;/item&gt;"),
              std::string::npos)
        << text;
    struct Case {
        const char* filter;
        bool written;
    };
    // The case upnp:album must not select upnp:albumArtURI although it is a prefix of it: filter
    // names have to match as a whole.
    const Case cases[] = {
        {"*", true}, {"upnp:albumArtURI", true}, {"dc:title,upnp:albumArtURI", true},
        {"", false}, {"upnp:album", false},      {"res", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerializeObject(item, ParseFilter(c.filter)).Text.find(art) != std::string::npos,
                  c.written)
            << c.filter;
    }
}

// Describes item 120 as seen through folder 40: its own id joins both keys, and refID points to
// the plain object 120. Id, parent, restricted flag, reference, title and class are written
// without being asked for, which is why the expected text still has them.
TEST(SerializeObjectTest, AnEmptyFilterWritesOnlyTheFixedProperties) {
    ObjectDescription item = AudioItem();
    item.Id = "40/120";
    item.ParentId = "40";
    item.RefId = "120";
    const SerializedObject out = SerializeObject(item, ParseFilter(""));
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(out.Text,
              "\r\n&lt;item id=&quot;40/120&quot; parentID=&quot;40&quot; restricted=&quot;1&quot;"
              " refID=&quot;120&quot;&gt;"
              "\r\n&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"
              "\r\n&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"
              "\r\n&lt;/item&gt;");
}

TEST(SerializeObjectTest, AnEmptyReferenceIsNotWritten) {
    ObjectDescription item = AudioItem();
    item.RefId = "";
    const SerializedObject out = SerializeObject(item, 0);
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(out.Text.find("refID"), std::string::npos);
}

// Asking for one attribute of res is enough to bring in the element, together with its
// protocolInfo and link. The other attributes stay out: the resource has a duration and a bit
// rate, but neither is written. The album is left out in the same way.
TEST(SerializeObjectTest, CreatorAndSizeFilterWritesOnlyThoseAttributes) {
    const SerializedObject out = SerializeObject(AudioItem(), ParseFilter("dc:creator,res@size"));
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(
        out.Text,
        "\r\n&lt;item id=&quot;6/120&quot; parentID=&quot;6&quot; restricted=&quot;1&quot;&gt;"
        "\r\n&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"
        "\r\n&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"
        "\r\n&lt;dc:creator&gt;Band&lt;/dc:creator&gt;"
        "\r\n&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:*&quot;"
        " size=&quot;5000000000&quot;&gt;"
        "http://10.77.0.1:50000/HttpItems_1/120/Band%20-%20Rock%20&amp;amp;%20Roll.mp3"
        "&lt;/res&gt;"
        "\r\n&lt;/item&gt;");
}

// Three rules meet here. The duration is asked for but was not set on the resource, so no
// attribute appears; the size is set but not asked for, so it is left out too. The attributes keep
// the order of the serializer and not that of the filter: colorDepth is written before resolution
// although the filter names it last.
TEST(SerializeObjectTest, ImageResolutionAndAbsentDuration) {
    ObjectDescription image;
    image.Id = "9/130";
    image.ParentId = "9";
    image.Title = "Beach";
    image.ClassCode = 0x01000001;
    ResourceDescription res;
    res.Link = "http://10.77.0.1:50000/HttpItems_1/130/Beach.jpg";
    res.ProtocolInfo = "http-get:*:image/jpeg:*";
    res.Width = 640;
    res.Height = 480;
    res.ColorDepth = 24;
    res.Size = 51234;
    image.Resources.push_back(res);

    const SerializedObject out =
        SerializeObject(image, ParseFilter("res@resolution,res@duration,res@colorDepth"));
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(
        out.Text,
        "\r\n&lt;item id=&quot;9/130&quot; parentID=&quot;9&quot; restricted=&quot;1&quot;&gt;"
        "\r\n&lt;dc:title&gt;Beach&lt;/dc:title&gt;"
        "\r\n&lt;upnp:class&gt;object.item.imageItem&lt;/upnp:class&gt;"
        "\r\n&lt;res protocolInfo=&quot;http-get:*:image/jpeg:*&quot;"
        " colorDepth=&quot;24&quot; resolution=&quot;640x480&quot;&gt;"
        "http://10.77.0.1:50000/HttpItems_1/130/Beach.jpg&lt;/res&gt;"
        "\r\n&lt;/item&gt;");
}

// With both values 0 there is no resolution, but one value above 0 is enough: width 0 and height 1
// still give 0x1. A condition that asked for both to be positive would fail the second check.
TEST(SerializeObjectTest, ResolutionNeedsAWidthAndAHeightOfAtLeastOne) {
    ObjectDescription image = AudioItem();
    image.Resources[0].Width = 0;
    image.Resources[0].Height = 0;
    EXPECT_EQ(SerializeObject(image, kFilterAll).Text.find("resolution"), std::string::npos);
    image.Resources[0].Height = 1;
    EXPECT_NE(SerializeObject(image, kFilterAll).Text.find("resolution=&quot;0x1&quot;"),
              std::string::npos);
}

// The low byte of the class code decides that this is written as a container element instead of an
// item. The quotes in the id sit inside an attribute value and are escaped twice, to &amp;quot;.
// The attributes keep a fixed order, searchable before childCount, although the filter names them
// the other way round.
TEST(SerializeObjectTest, ContainerWithChildCountAndSearchable) {
    ObjectDescription group;
    group.Id = "5/\"Blue\"";
    group.ParentId = "5";
    group.Title = "Blue";
    group.ClassCode = kGroupClassCode;
    group.ChildCount = 3;
    const SerializedObject out = SerializeObject(group, ParseFilter("@childCount,@searchable"));
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(out.Text,
              "\r\n&lt;container id=&quot;5/&amp;quot;Blue&amp;quot;&quot; parentID=&quot;5&quot;"
              " restricted=&quot;1&quot; searchable=&quot;0&quot; childCount=&quot;3&quot;&gt;"
              "\r\n&lt;dc:title&gt;Blue&lt;/dc:title&gt;"
              "\r\n&lt;upnp:class&gt;object.container&lt;/upnp:class&gt;"
              "\r\n&lt;/container&gt;");
}

TEST(SerializeObjectTest, AnItemNeverGetsChildCountOrSearchable) {
    const SerializedObject out = SerializeObject(AudioItem(), kFilterAll);
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(out.Text.find("childCount"), std::string::npos);
    EXPECT_EQ(out.Text.find("searchable"), std::string::npos);
}

// Both resources have equal attributes and differ only in the link, so the shared attribute text
// plus the start of each link finds them one by one. The order matters because it must follow the
// Resources vector.
TEST(SerializeObjectTest, TwoAddressesGiveTwoEqualResourcesInOrder) {
    ObjectDescription item = AudioItem();
    ResourceDescription second = Mp3Resource();
    second.Link = "http://10.78.0.1:50000/x.mp3";
    item.Resources.push_back(second);
    const std::string text = SerializeObject(item, ParseFilter("res@duration")).Text;
    const std::string attributes =
        "&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:*&quot; "
        "duration=&quot;00:04:05&quot;&gt;";
    const size_t first = text.find(attributes + "http://10.77.0.1");
    const size_t next = text.find(attributes + "http://10.78.0.1");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(next, std::string::npos);
    EXPECT_LT(first, next);
}

// One way to make a valid item unserializable. Spoil is a plain function pointer, so the lambdas
// in the list below must not capture anything. Reason is the code that SerializeObject has to
// report for it.
struct FailureCase {
    const char* Name;
    void (*Spoil)(ObjectDescription&);
    int Reason;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it the parameter would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << std::string(c.Name);
}

class SerializeFailureTest : public testing::TestWithParam<FailureCase> {};

// The item serializes without error before Spoil changes it, as the first test shows, so the
// reason can come only from that change. The text must be empty as well: a caller never gets a
// half-written element next to a failure.
TEST_P(SerializeFailureTest, GivesTheReasonAndNoText) {
    ObjectDescription object = AudioItem();
    GetParam().Spoil(object);
    const SerializedObject out = SerializeObject(object, kFilterAll);
    EXPECT_EQ(out.Reason, GetParam().Reason);
    EXPECT_TRUE(out.Text.empty());
}

// The class code cases each break a different part of the code. A code of 0 as a whole gives -1,
// while a valid first byte with a low byte of 0 gives -2. 0x0D is one above the highest value that
// the class names below use in either of the two upper bytes, and gives -3 in the first and -4 in
// the second. A bit set in the third byte gives -5.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SerializeFailureTest,
    testing::Values(
        FailureCase{"NoId", [](ObjectDescription& o) { o.Id.clear(); }, -8},
        FailureCase{"NoParent", [](ObjectDescription& o) { o.ParentId.clear(); }, -9},
        FailureCase{"NoTitle", [](ObjectDescription& o) { o.Title.clear(); }, -7},
        FailureCase{"IdBeforeParent",
                    [](ObjectDescription& o) {
                        // With both ids missing the reason is -8 and not -9, so the id has to be
                        // checked before the parent id.
                        o.Id.clear();
                        o.ParentId.clear();
                    },
                    -8},
        FailureCase{"UnknownClass", [](ObjectDescription& o) { o.ClassCode = 0; }, -1},
        FailureCase{"ContainerWithRef",
                    [](ObjectDescription& o) {
                        // A valid container class, as ClassCodeText names it, so that the
                        // reference is the only thing wrong with the object.
                        o.ClassCode = 0x0C000002;
                        o.RefId = "1";
                    },
                    -6},
        FailureCase{"NoKind", [](ObjectDescription& o) { o.ClassCode = 0x02000000; }, -2},
        FailureCase{"FirstRefinement", [](ObjectDescription& o) { o.ClassCode = 0x0D000001; }, -3},
        FailureCase{"SecondRefinement", [](ObjectDescription& o) { o.ClassCode = 0x020D0001; }, -4},
        FailureCase{"ReservedBits", [](ObjectDescription& o) { o.ClassCode = 0x02000101; }, -5}),
    kivo::test::PrintedName());

// A class code is read by bytes. The low byte tells an item (1) from a container (2), the top byte
// gives the first name below that and the second byte refines it. For example 0x02020001 is an
// item, 02 on top makes it audioItem and the next 02 makes it musicTrack. The third byte is 0 in
// these codes.
struct ClassCase {
    uint32_t Code;
    std::string Text;
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.Text;
}

class ClassCodeTextTest : public testing::TestWithParam<ClassCase> {};

TEST_P(ClassCodeTextTest, NamesTheClass) {
    EXPECT_EQ(ClassCodeText(GetParam().Code), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ClassCodeTextTest,
    testing::Values(ClassCase{0x0C000002, "object.container.storageFolder"},
                    ClassCase{0x07000002, "object.container.playlistContainer"},
                    ClassCase{0x00000002, "object.container"},
                    ClassCase{0x01000001, "object.item.imageItem"},
                    ClassCase{0x02000001, "object.item.audioItem"},
                    ClassCase{0x03000001, "object.item.videoItem"},
                    ClassCase{0x00000001, "object.item"},
                    ClassCase{0x02020001, "object.item.audioItem.musicTrack"},
                    ClassCase{0x01010001, "object.item.imageItem.photo"},
                    ClassCase{0x06080002, "object.container.person.musicArtist"},
                    ClassCase{0x08090002, "object.container.album.musicAlbum"},
                    ClassCase{0x090B0002, "object.container.genre.musicGenre"},
                    ClassCase{0x0A000002, "object.container.storageSystem"},
                    ClassCase{0x0B000002, "object.container.storageVolume"},
                    ClassCase{0x04000001, "object.item.playlistItem"},
                    ClassCase{0x05000001, "object.item.textItem"},
                    ClassCase{0x03050001, "object.item.videoItem.movie"},
                    ClassCase{0x03060001, "object.item.videoItem.videoBroadcast"},
                    ClassCase{0x03070001, "object.item.videoItem.musicVideClip"},
                    ClassCase{0x02030001, "object.item.audioItem.audioBroadcast"},
                    ClassCase{0x02040001, "object.item.audioItem.audioBook"},
                    ClassCase{0x080A0002, "object.container.album.photoAlbum"},
                    ClassCase{0x090C0002, "object.container.genre.movieGenre"}),
    kivo::test::PrintedName());

// The index into the table is the catalog class, so class 5 gives 0x02020001, the music track. The
// loop runs one step beyond the classes at both ends, and 0, 8 and -1 all give code 0. That code
// has no text, nor has 0x00000003, whose low byte means neither item nor container.
TEST(ClassCodeTest, CatalogClassesMapToTheirCodes) {
    // Media items take the refined classes: photo, musicTrack, movie.
    const uint32_t expected[] = {0,          0x0C000002, 0x07000002, 0x00000002, 0x01010001,
                                 0x02020001, 0x03050001, 0x00000001, 0};
    for (int32_t cls = 0; cls <= 8; ++cls)
        EXPECT_EQ(ClassCodeOfCatalogClass(cls), expected[cls]) << cls;
    EXPECT_EQ(ClassCodeOfCatalogClass(-1), 0u);
    EXPECT_FALSE(ClassCodeText(0).has_value());
    EXPECT_FALSE(ClassCodeText(0x00000003).has_value());
}

// The values sit on the borders of the units: 3599 is the last second before a full hour, and
// 360000 is 100 times 3600. Hours are padded to two digits but neither cut nor wrapped into days,
// so they may take three.
TEST(DurationTextTest, HoursMinutesSeconds) {
    EXPECT_EQ(DurationText(0), "00:00:00");
    EXPECT_EQ(DurationText(245), "00:04:05");
    EXPECT_EQ(DurationText(3599), "00:59:59");
    EXPECT_EQ(DurationText(3600), "01:00:00");
    EXPECT_EQ(DurationText(360000), "100:00:00");
}

// Both fields are std::string and not C strings, because one case contains a NUL character that
// would end the text early.
struct EscapeCase {
    std::string Text;
    std::string Escaped;
};

// The text goes through CaseLabel instead of being printed directly, since some cases hold control
// characters or bytes that are not valid UTF-8.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << CaseLabel(c.Text);
}

class EscapeTwiceTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTwiceTest, EscapesForTheResultArgument) {
    std::string out;
    AppendEscapedTwice(out, GetParam().Text);
    EXPECT_EQ(out, GetParam().Escaped);
}

// Escaping twice means that a tab first becomes &#9; and then &amp;#9;. Bytes that do not form
// UTF-8 are converted one at a time: C0 AF turns into C3 80 and C2 AF. U+FFFE and U+FFFF are
// well-formed UTF-8 and so are dropped, not converted. The text with the NUL is built with its
// length, 7, and its literal is split after each hex escape, because the letters b, c and d would
// otherwise be read as further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTwiceTest,
    testing::Values(EscapeCase{"plain", "plain"},
                    EscapeCase{"\"'<>&", "&amp;quot;&amp;apos;&amp;lt;&amp;gt;&amp;amp;"},
                    EscapeCase{"5/\"Blue\"", "5/&amp;quot;Blue&amp;quot;"},
                    // UTF-8 passes through unchanged.
                    EscapeCase{"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
                               "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
                    // Control characters XML forbids are left out; tab, line feed and
                    // carriage return become character references.
                    EscapeCase{std::string("a\x01"
                                           "b\x1F"
                                           "c\x00"
                                           "d",
                                           7),
                               "abcd"},
                    EscapeCase{"a\tb\nc\rd", "a&amp;#9;b&amp;#10;c&amp;#13;d"},
                    // 8-bit tag text is read as ISO-8859-1.
                    EscapeCase{"Caf\xE9", "Caf\xC3\xA9"}, EscapeCase{"\xFF", "\xC3\xBF"},
                    // Broken sequences, overlong forms and surrogates are not UTF-8.
                    EscapeCase{"\xC3", "\xC3\x83"}, EscapeCase{"\xC0\xAF", "\xC3\x80\xC2\xAF"},
                    EscapeCase{"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
                    // U+FFFE and U+FFFF are not XML characters.
                    EscapeCase{"a\xEF\xBF\xBE\xEF\xBF\xBF"
                               "b",
                               "ab"}),
    kivo::test::PrintedName());

// A producer that gives one resource per address, for item rows only.
class FixedProducer : public ResourceProducer {
  public:
    // The link spells out the address and the row key, so a test can read from link-7-120 which
    // address and row it was made for, and can check the order by comparing links.
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override {
        std::vector<ResourceDescription> list;
        if (!catalog::IsItemClass(row.Class))
            return list;
        for (Ipv4Address address : addresses) {
            ResourceDescription res;
            res.Link = "link-" + std::to_string(address) + "-" + std::to_string(row.Key);
            list.push_back(res);
        }
        return list;
    }
};

// Builds a row with just the fields these tests need. The last argument is the stored line: for an
// item a list of fields, each ended by a line feed, and for a container a text that starts with
// its child count.
catalog::CatalogRow Row(int32_t key, int32_t parent, int32_t cls, std::string title,
                        std::string deserialization = {}) {
    catalog::CatalogRow row;
    row.Key = key;
    row.ParentKey = parent;
    row.Class = cls;
    row.Title = std::move(title);
    row.Deserialization = std::move(deserialization);
    return row;
}

TEST(DescribeRowTest, AnItemListedInAFolder) {
    // This stored line ends after three fields, so the later ones, among them date and track
    // number, are missing. They must come out as no value and as -1, not as an error.
    catalog::CatalogRow row = Row(120, 40, catalog::kClassAudio, "Song", "0\n10\nmp3\n");
    row.Creator = "Band";
    row.Album = "";
    row.Genre = "Jazz";
    // The reference names the object the row is listed under, here folder 40. The item id is built
    // from that folder and the row key, 40/120, while RefId holds the key alone.
    ObjectRef folder{0, 40, {}, 0, 120};
    ResourceProducerTable producers;
    ASSERT_TRUE(producers.RegisterProducer(std::make_shared<FixedProducer>()));
    ASSERT_TRUE(producers.RegisterProducer(std::make_shared<FixedProducer>()));
    const Ipv4Address addresses[] = {7, 9};

    const ObjectDescription item =
        DescribeRow(row, folder, BrowseKind::Children, producers, addresses);
    EXPECT_EQ(item.Id, "40/120");
    EXPECT_EQ(item.ParentId, "40");
    EXPECT_EQ(item.RefId, "120");
    EXPECT_EQ(item.Title, "Song");
    EXPECT_EQ(item.Creator, "Band");
    EXPECT_EQ(item.Album, std::nullopt);
    EXPECT_EQ(item.Genre, "Jazz");
    EXPECT_EQ(item.ClassCode, 0x02020001u);
    // The stored line has no performer; for a song the artist is taken from the creator of the
    // row.
    EXPECT_EQ(item.Artist, "Band");
    EXPECT_EQ(item.Date, std::nullopt);  // a line from before dates were stored
    EXPECT_EQ(item.OriginalTrackNumber, -1);
    EXPECT_TRUE(item.Restricted);
    EXPECT_FALSE(item.Searchable);
    // Each producer in slot order, each in address order.
    ASSERT_EQ(item.Resources.size(), 4u);
    EXPECT_EQ(item.Resources[0].Link, "link-7-120");
    EXPECT_EQ(item.Resources[1].Link, "link-9-120");
    EXPECT_EQ(item.Resources[2].Link, "link-7-120");
    EXPECT_EQ(item.Resources[3].Link, "link-9-120");
}

// A producer of album art only, for item rows.
class ArtProducer : public ResourceProducer {
  public:
    std::vector<ResourceDescription> MakeResources(const catalog::CatalogRow&,
                                                   std::span<const Ipv4Address>) const override {
        return {};
    }
    // Answers for whatever row it is given, without looking at the class. When a container ends up
    // without album art in the test below, that is therefore the work of the code under test and
    // not of this producer.
    std::optional<std::string> MakeAlbumArtUri(const catalog::CatalogRow& row,
                                               Ipv4Address address) const override {
        return "art-" + std::to_string(address) + "-" + std::to_string(row.Key);
    }
};

// The producer in the first slot offers no album art, so the search has to go on to the second. Of
// the addresses 7 and 9 only the first is used, since an object holds one album art link, unlike
// its list of resources.
TEST(DescribeRowTest, AnItemTakesTheAlbumArtOfTheFirstProducerOnTheFirstAddress) {
    ResourceProducerTable producers;
    ASSERT_TRUE(producers.RegisterProducer(std::make_shared<FixedProducer>()));
    ASSERT_TRUE(producers.RegisterProducer(std::make_shared<ArtProducer>()));
    const Ipv4Address addresses[] = {7, 9};
    const ObjectRef folder{0, 40, {}, 0, 120};
    const catalog::CatalogRow song = Row(120, 40, catalog::kClassAudio, "Song", "0\n10\nmp3\n");
    EXPECT_EQ(DescribeRow(song, folder, BrowseKind::Children, producers, addresses).AlbumArtUri,
              "art-7-120");
    // No address, no link; a container has none.
    EXPECT_EQ(DescribeRow(song, folder, BrowseKind::Children, producers, {}).AlbumArtUri,
              std::nullopt);
    const catalog::CatalogRow album = Row(40, 13, catalog::kClassFolder, "Album", "3");
    EXPECT_EQ(
        DescribeRow(album, ObjectRef{0, 13, {}, 0, 40}, BrowseKind::Children, producers, addresses)
            .AlbumArtUri,
        std::nullopt);
}

TEST(DescribeRowTest, TodaysFieldsOfTheStoredLineBecomeProperties) {
    // The fields are found by position, so the empty ones must stay in the line. Counting from
    // one, the 14th is the track number, the 15th the date, the 16th the album artist and the 17th
    // the composer. The photo line further down has its date in the same 15th place.
    const std::string line =
        "0\n9\nflac\n-1\n-1\n61\n900000\n-1\n16\n44100\n2\n\n\n4\n1999-03-02\nVarious\n"
        "Ravel\n-1\n0\n";
    catalog::CatalogRow song = Row(121, 40, catalog::kClassAudio, "Bolero", line);
    song.Creator = "Orchestra";
    ResourceProducerTable producers;
    const ObjectRef folder{0, 40, {}, 0, 121};
    const ObjectDescription item = DescribeRow(song, folder, BrowseKind::Children, producers, {});
    EXPECT_EQ(item.Date, "1999-03-02");
    EXPECT_EQ(item.Artist, "Orchestra");
    EXPECT_EQ(item.AlbumArtist, "Various");
    EXPECT_EQ(item.Composer, "Ravel");
    EXPECT_EQ(item.OriginalTrackNumber, 4);

    // A photo's date; no performer for anything but songs.
    catalog::CatalogRow photo = Row(122, 40, catalog::kClassImage, "Beach",
                                    "0\n9\njpg\n640\n480\n-1\n-1\n-1\n-1\n-1\n-1\n\nJPEG_SM\n-1\n"
                                    "2020-01-02T03:04:05\n\n\n6\n0\n");
    // A creator is set on the photo on purpose, to show that it is not copied to the artist as it
    // is for a song.
    photo.Creator = "Someone";
    const ObjectDescription picture =
        DescribeRow(photo, folder, BrowseKind::Children, producers, {});
    EXPECT_EQ(picture.ClassCode, 0x01010001u);
    EXPECT_EQ(picture.Date, "2020-01-02T03:04:05");
    EXPECT_EQ(picture.Artist, std::nullopt);
    EXPECT_EQ(picture.AlbumArtist, std::nullopt);
}

// A container keeps its plain key as id, 2 and not 0/2, and gets no reference. The last check
// depends on this, because SerializeObject refuses a container that has one with reason -6.
TEST(DescribeRowTest, AContainerCarriesItsStoredChildCount) {
    const ObjectRef root{0, 0, {}, 0, 2};
    ResourceProducerTable producers;
    const ObjectDescription music =
        DescribeRow(Row(2, 0, catalog::kClassFixedContainer, "Music", "4"), root,
                    BrowseKind::Children, producers, {});
    EXPECT_EQ(music.Id, "2");
    EXPECT_EQ(music.ParentId, "0");
    EXPECT_EQ(music.ChildCount, 4u);
    EXPECT_EQ(music.RefId, std::nullopt);
    EXPECT_TRUE(SerializeObject(music, kFilterAll).Ok());
}

// Reading stops at the first character that is not a digit, so a sign or a letter at the front
// gives 0. A number too large for 32 bits is held at the maximum, 4294967295, instead of wrapping
// round to a smaller count.
TEST(DescribeRowTest, ChildCountIsTheLeadingDecimalNumber) {
    EXPECT_EQ(ChildCountOf("17"), 17u);
    EXPECT_EQ(ChildCountOf("17\nrest"), 17u);
    EXPECT_EQ(ChildCountOf(""), 0u);
    EXPECT_EQ(ChildCountOf("x5"), 0u);
    EXPECT_EQ(ChildCountOf("-5"), 0u);
    EXPECT_EQ(ChildCountOf("99999999999"), 4294967295u);
}

// DescribeRow has no way to report a failure and returns a description even for class 9. The
// problem shows up when that is serialized, with the same reason -1 as for class code 0.
TEST(DescribeRowTest, ARowOfAnUnknownClassCannotBeSerialized) {
    const ObjectRef folder{0, 40, {}, 0, 150};
    ResourceProducerTable producers;
    const ObjectDescription odd =
        DescribeRow(Row(150, 40, 9, "Odd"), folder, BrowseKind::Children, producers, {});
    EXPECT_EQ(SerializeObject(odd, kFilterAll).Reason, -1);
}

// The id is the parent id, a slash and the value in quotes. Quotes inside the value are neither
// doubled nor escaped at this stage; escaping for XML is left to the serializer.
TEST(DescribeGroupTest, AGroupIsAContainerNamedByItsValue) {
    const ObjectRef albums{3, 5, {}, 0, std::nullopt};
    catalog::GroupRow group;
    group.Value = "Kind of \"Blue\"";
    group.Count = 5;
    const ObjectDescription described = DescribeGroup(group, albums);
    EXPECT_EQ(described.Id, "5/\"Kind of \"Blue\"\"");
    EXPECT_EQ(described.ParentId, "5");
    EXPECT_EQ(described.Title, "Kind of \"Blue\"");
    EXPECT_EQ(described.ClassCode, kGroupClassCode);
    EXPECT_EQ(described.ChildCount, 5u);
    EXPECT_TRUE(described.Resources.empty());
    EXPECT_EQ(described.RefId, std::nullopt);
}

// The same producer fills all the slots, so registering it again takes a new slot each time and is
// not refused as a duplicate. The null pointer is tried after Clear, when there is room again, so
// that its refusal cannot be due to a full table.
TEST(ResourceProducerTableTest, HoldsAtMost255Producers) {
    ResourceProducerTable table;
    auto producer = std::make_shared<FixedProducer>();
    for (size_t i = 0; i < ResourceProducerTable::kSlots; ++i)
        ASSERT_TRUE(table.RegisterProducer(producer));
    EXPECT_FALSE(table.RegisterProducer(producer));
    table.Clear();
    EXPECT_TRUE(table.RegisterProducer(producer));
    EXPECT_FALSE(table.RegisterProducer(nullptr));
}

}  // namespace
}  // namespace kivo::contentdirectory
