// The Result argument as a control point reads it: the SOAP layer's XML
// parser unescapes the argument once, and the text must then parse as a
// DIDL-Lite document whose values are exactly the catalog's.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/contentdirectory/didl_lite.h"
#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

// Lets unique_ptr release a tree with xmlFreeDoc. The node pointers used by the helpers below are
// borrowed from that tree, so they are valid only while its Doc lives.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Gives a null Doc when the text is not well-formed, since no recovery option is set. Parser
// messages are silenced because the callers test the pointer themselves, and XML_PARSE_NONET keeps
// the parser off the network.
Doc ParseXml(const std::string& text) {
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "result.xml", "UTF-8",
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// libxml2 returns an allocated copy with the entities resolved, which the caller has to free,
// hence the copy into a string first. A null node gives an empty string, so a missing child looks
// the same as an empty one here.
std::string Content(const xmlNode* node) {
    xmlChar* text = xmlNodeGetContent(node);
    std::string value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return value;
}

// The "<absent>" marker keeps a missing attribute apart from one that is present but empty.
std::string Attribute(const xmlNode* node, const char* name) {
    xmlChar* text = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string value = text ? reinterpret_cast<const char*>(text) : "<absent>";
    xmlFree(text);
    return value;
}

// Only direct children count, and text nodes between the elements are skipped, so indexes into the
// list are element positions.
std::vector<const xmlNode*> Elements(const xmlNode* parent) {
    std::vector<const xmlNode*> list;
    for (const xmlNode* node = parent->children; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE)
            list.push_back(node);
    }
    return list;
}

// libxml2 keeps the prefix apart from the name, so "title" finds dc:title. The first match in
// document order wins, and null means there is none.
const xmlNode* Child(const xmlNode* parent, const char* name) {
    for (const xmlNode* node : Elements(parent)) {
        if (std::string(reinterpret_cast<const char*>(node->name)) == name)
            return node;
    }
    return nullptr;
}

// The DIDL-Lite document a control point extracts from the Result text.
Doc ExtractDidlLite(const std::string& result) {
    // The Result text is escaped, so inside the wrapper element it is plain character data. This
    // first parse turns &lt; back into <, and the second parse below then sees real elements.
    const Doc envelope = ParseXml("<Result>" + result + "</Result>");
    if (!envelope)
        return nullptr;
    return ParseXml(Content(xmlDocGetRootElement(envelope.get())));
}

// Joins the pieces as an answer does: opening, one fragment per object, closing. A failed object
// is reported with its reason, but the text is still completed.
std::string ResultOf(const std::vector<ObjectDescription>& objects, FilterMask mask) {
    std::string result(kDidlLiteOpening);
    for (const ObjectDescription& object : objects) {
        const SerializedObject out = SerializeObject(object, mask);
        EXPECT_TRUE(out.Ok()) << out.Reason;
        result += out.Text;
    }
    result += kDidlLiteClosing;
    return result;
}

TEST(ResultDocumentTest, OpeningAndClosingHaveTheirFixedLengths) {
    EXPECT_EQ(kDidlLiteOpening.size(), 197u);
    EXPECT_EQ(kDidlLiteClosing.size(), 20u);
}

TEST(ResultDocumentTest, AnEmptyResultIsAnEmptyDidlLiteDocument) {
    const Doc didl = ExtractDidlLite(ResultOf({}, kFilterAll));
    ASSERT_TRUE(didl);
    const xmlNode* root = xmlDocGetRootElement(didl.get());
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "DIDL-Lite");
    // The namespace pointer is asserted first because the next check reads through it.
    ASSERT_NE(root->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href),
                 "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
    EXPECT_TRUE(Elements(root).empty());
}

struct TitleCase {
    std::string Stored;
    std::string Read;  // what a control point reads back
};

void PrintTo(const TitleCase& c, std::ostream* os) {
    *os << CaseLabel(c.Stored);
}

class TitleRoundTripTest : public testing::TestWithParam<TitleCase> {};

TEST_P(TitleRoundTripTest, ComesBackExactly) {
    const auto& [stored, read] = GetParam();
    // The stored text is put where escaping rules differ: in element content (title, creator), in
    // an attribute (protection) and inside the quoted value of a group identifier.
    ObjectDescription item;
    item.Id = "14/" + std::to_string(100);
    item.ParentId = "14";
    item.Title = stored;
    item.Creator = stored;
    item.ClassCode = 0x02000001;
    ResourceDescription res;
    res.ProtocolInfo = "http-get:*:audio/mpeg:*";
    res.Link = "http://10.77.0.1:50000/HttpItems_1/100/a&b.mp3";
    res.Protection = stored;
    item.Resources.push_back(res);

    ObjectDescription group;
    group.Id = "7/\"" + stored + "\"";
    group.ParentId = "7";
    group.Title = stored;
    group.ClassCode = kGroupClassCode;
    group.ChildCount = 2;

    const Doc didl = ExtractDidlLite(ResultOf({item, group}, kFilterAll));
    ASSERT_TRUE(didl) << "not well-formed";
    const auto objects = Elements(xmlDocGetRootElement(didl.get()));
    ASSERT_EQ(objects.size(), 2u);

    const xmlNode* itemNode = objects[0];
    EXPECT_STREQ(reinterpret_cast<const char*>(itemNode->name), "item");
    EXPECT_EQ(Content(Child(itemNode, "title")), read);
    EXPECT_EQ(Content(Child(itemNode, "creator")), read);
    const xmlNode* resNode = Child(itemNode, "res");
    ASSERT_NE(resNode, nullptr);
    // XML turns a literal tab or line feed in an attribute into a space, and a literal CR LF
    // anywhere into one LF. The tab case can therefore pass only if these characters reach the
    // second parse as character references.
    EXPECT_EQ(Attribute(resNode, "protection"), read);
    EXPECT_EQ(Content(resNode), "http://10.77.0.1:50000/HttpItems_1/100/a&b.mp3");

    const xmlNode* groupNode = objects[1];
    EXPECT_STREQ(reinterpret_cast<const char*>(groupNode->name), "container");
    EXPECT_EQ(Attribute(groupNode, "id"), "7/\"" + read + "\"");
    EXPECT_EQ(Attribute(groupNode, "parentID"), "7");
    EXPECT_EQ(Attribute(groupNode, "childCount"), "2");
    EXPECT_EQ(Content(Child(groupNode, "title")), read);
}

// Bell and escape are dropped because XML 1.0 cannot carry them, not even as references. Text that
// already looks escaped must still be escaped again, or "&amp;" would come back as "&".
INSTANTIATE_TEST_SUITE_P(Titles, TitleRoundTripTest,
                         testing::Values(TitleCase{"Rock & Roll", "Rock & Roll"},
                                         TitleCase{"<b>bold</b>", "<b>bold</b>"},
                                         TitleCase{"\"quoted\" 'single'", "\"quoted\" 'single'"},
                                         TitleCase{"&amp; &lt; already", "&amp; &lt; already"},
                                         TitleCase{"Caf\xC3\xA9 No\xC3\xABl \xE2\x99\xAB",
                                                   "Caf\xC3\xA9 No\xC3\xABl \xE2\x99\xAB"},
                                         // 8-bit tag text arrives as the ISO-8859-1 characters.
                                         TitleCase{"Caf\xE9", "Caf\xC3\xA9"},
                                         TitleCase{"Tab\there\r\nand line",
                                                   "Tab\there\r\nand line"},
                                         TitleCase{"Bell\x07"
                                                   "Ring\x1B",
                                                   "BellRing"},
                                         TitleCase{"]]> <![CDATA[ x", "]]> <![CDATA[ x"}),
                         kivo::test::PrintedName());

TEST(ResultDocumentTest, EveryAttributeOfTheFilterStarParses) {
    ObjectDescription item;
    item.Id = "6/120";
    item.ParentId = "6";
    item.Title = "Song";
    item.Genre = "Jazz";
    item.Album = "Album";
    item.ClassCode = 0x02000001;
    ResourceDescription res;
    res.ProtocolInfo = "http-get:*:audio/mpeg:*";
    res.Link = "http://10.77.0.1:50000/x.mp3";
    // The numbers differ from one field to the next, so two attributes written in each other's
    // place would be noticed.
    res.Width = 1;
    res.Height = 2;
    res.Duration = 3;
    // The attribute counts bytes per second while the field counts bits: 32 / 8 gives the "4"
    // expected below.
    res.Bitrate = 32;
    res.ColorDepth = 5;
    res.Size = 6;
    res.BitsPerSample = 7;
    res.SampleFrequency = 8;
    res.AudioChannels = 9;
    res.Protection = "p";
    item.Resources.push_back(res);

    const Doc didl = ExtractDidlLite(ResultOf({item}, kFilterAll));
    ASSERT_TRUE(didl);
    // at() throws on an empty list, where operator[] would read past its end.
    const xmlNode* itemNode = Elements(xmlDocGetRootElement(didl.get())).at(0);
    EXPECT_EQ(Attribute(itemNode, "restricted"), "1");
    EXPECT_EQ(Content(Child(itemNode, "class")), "object.item.audioItem");
    EXPECT_EQ(Content(Child(itemNode, "genre")), "Jazz");
    EXPECT_EQ(Content(Child(itemNode, "album")), "Album");
    const xmlNode* resNode = Child(itemNode, "res");
    ASSERT_NE(resNode, nullptr);
    EXPECT_EQ(Attribute(resNode, "protocolInfo"), "http-get:*:audio/mpeg:*");
    EXPECT_EQ(Attribute(resNode, "resolution"), "1x2");
    EXPECT_EQ(Attribute(resNode, "duration"), "00:00:03");
    EXPECT_EQ(Attribute(resNode, "bitrate"), "4");
    EXPECT_EQ(Attribute(resNode, "colorDepth"), "5");
    EXPECT_EQ(Attribute(resNode, "size"), "6");
    EXPECT_EQ(Attribute(resNode, "bitsPerSample"), "7");
    EXPECT_EQ(Attribute(resNode, "sampleFrequency"), "8");
    EXPECT_EQ(Attribute(resNode, "nrAudioChannels"), "9");
    EXPECT_EQ(Attribute(resNode, "protection"), "p");
}

}  // namespace
}  // namespace kivo::contentdirectory
