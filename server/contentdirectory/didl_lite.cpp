/*
 * Turns catalog rows and value groups into the DIDL-Lite text of a Browse or Search answer.
 * DescribeRow and DescribeGroup fill an ObjectDescription; SerializeObject checks it, then writes
 * it as XML, leaving out optional parts the filter mask does not ask for. The text travels as a
 * string inside another XML document, so it is built already escaped: markup is spelled with &lt;
 * and &quot;, and free text passes through AppendEscapedTwice. Properties the catalog has no value
 * for stay unset and produce no element. The functions keep no state between calls.
 */
#include "server/contentdirectory/didl_lite.h"

#include <array>
#include <cstdio>

#include "common/utf8.h"
#include "platform/trace.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/metadata/upnp_class.h"

namespace kivo::contentdirectory {
namespace {

using metadata::kUpnpKindContainer;
using metadata::kUpnpKindItem;
using metadata::kUpnpMaxRefinement;

// " name=&quot;value&quot;"
void AppendNumberAttribute(std::string& out, std::string_view name, long long value) {
    out += ' ';
    out += name;
    out += "=&quot;";
    out += std::to_string(value);
    out += "&quot;";
}

// For %s in traces, which needs a terminated string and not a null pointer. The result points into
// `text` and lasts no longer than it.
const char* OrEmpty(const std::optional<std::string>& text) {
    return text ? text->c_str() : "";
}

// A negative number means the value is unknown and its attribute is left out, while a bitrate or
// size of 0 is written. protocolInfo and the link do not depend on the mask.
void AppendResource(std::string& out, const ResourceDescription& res, FilterMask mask) {
    out += "\r\n&lt;res protocolInfo=&quot;";
    AppendEscapedTwice(out, res.ProtocolInfo);
    out += "&quot;";
    // The res attribute counts bytes per second, the description bits: 128000 is written as 16000.
    if ((mask & kFilterBitrate) && res.Bitrate >= 0)
        AppendNumberAttribute(out, "bitrate", res.Bitrate / 8);
    if ((mask & kFilterBitsPerSample) && res.BitsPerSample >= 0)
        AppendNumberAttribute(out, "bitsPerSample", res.BitsPerSample);
    if ((mask & kFilterColorDepth) && res.ColorDepth >= 0)
        AppendNumberAttribute(out, "colorDepth", res.ColorDepth);
    if ((mask & kFilterDuration) && res.Duration >= 0) {
        out += " duration=&quot;";
        out += DurationText(res.Duration);
        out += "&quot;";
    }
    if ((mask & kFilterAudioChannels) && res.AudioChannels >= 0)
        AppendNumberAttribute(out, "nrAudioChannels", res.AudioChannels);
    if ((mask & kFilterProtection) && res.Protection) {
        out += " protection=&quot;";
        AppendEscapedTwice(out, *res.Protection);
        out += "&quot;";
    }
    // One attribute for two values: a negative width or a height below 1 drops it whole.
    if ((mask & kFilterResolution) && res.Width >= 0 && res.Height >= 1) {
        out += " resolution=&quot;";
        out += std::to_string(res.Width);
        out += 'x';
        out += std::to_string(res.Height);
        out += "&quot;";
    }
    if ((mask & kFilterSampleFrequency) && res.SampleFrequency >= 0)
        AppendNumberAttribute(out, "sampleFrequency", res.SampleFrequency);
    if ((mask & kFilterSize) && res.Size >= 0)
        AppendNumberAttribute(out, "size", res.Size);
    out += "&gt;";
    AppendEscapedTwice(out, res.Link);
    out += "&lt;/res&gt;";
}

// <name role="role">value</name>, the role only when given.
void AppendElement(std::string& out, std::string_view name, std::string_view value,
                   std::string_view role = {}) {
    // Only `value` is escaped. Name and role go out as given, so they must be free of XML special
    // characters, as the literals passed by SerializeObject are.
    out += "\r\n&lt;";
    out += name;
    if (!role.empty()) {
        out += " role=&quot;";
        out += role;
        out += "&quot;";
    }
    out += "&gt;";
    AppendEscapedTwice(out, value);
    out += "&lt;/";
    out += name;
    out += "&gt;";
}

// The thumbnail players show beside an item, named by its DLNA profile. The
// profile attribute's namespace is declared on the element itself, so that
// the document's opening stays as every other answer has it.
void AppendAlbumArt(std::string& out, std::string_view link) {
    out +=
        "\r\n&lt;upnp:albumArtURI xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot; "
        "dlna:profileID=&quot;JPEG_TN&quot;&gt;";
    AppendEscapedTwice(out, link);
    out += "&lt;/upnp:albumArtURI&gt;";
}

// Returns 0 for an object that can be written, else the code of the first failing test; later
// faults of the same object go unreported.
int CheckObject(const ObjectDescription& object) {
    if (object.Id.empty())
        return kMissingId;
    if (object.ParentId.empty())
        return kMissingParentId;
    if (object.Title.empty())
        return kMissingTitle;
    const uint32_t code = object.ClassCode;
    if (code == 0)
        return kNoClassCode;
    if (metadata::UpnpClassKind(code) == kUpnpKindContainer && object.RefId)
        return kContainerWithRefId;
    if (metadata::UpnpClassKind(code) != kUpnpKindItem &&
        metadata::UpnpClassKind(code) != kUpnpKindContainer)
        return kNoKind;
    // ClassCodeText uses both refinements as table indexes, so these limits have to match the ones
    // it tests.
    if (metadata::UpnpClassFirstRefinement(code) > kUpnpMaxRefinement)
        return kBadFirstRefinement;
    if (metadata::UpnpClassSecondRefinement(code) > kUpnpMaxRefinement)
        return kBadSecondRefinement;
    if (metadata::UpnpClassReservedBits(code) != 0)
        return kReservedBitsSet;
    return 0;
}

// The properties of an item's stored metadata line beyond its resources.
void AddItemProperties(ObjectDescription& object, const catalog::CatalogRow& row) {
    const catalog::StoredMetadataLine meta = catalog::ReadStoredMetadataLine(row.Deserialization);
    // Empty fields leave the property unset, so that no empty element is written for them.
    if (!meta.date.empty())
        object.Date = meta.date;
    // The creator of a song is its performer.
    if (row.Class == catalog::kClassAudio && !row.Creator.empty())
        object.Artist = row.Creator;
    if (!meta.albumartist.empty())
        object.AlbumArtist = meta.albumartist;
    if (!meta.composer.empty())
        object.Composer = meta.composer;
    object.OriginalTrackNumber = meta.track;
}

}  // namespace

uint32_t ClassCodeOfCatalogClass(int32_t catalogClass) {
    switch (catalogClass) {
        case catalog::kClassFolder:
            return metadata::kClassCodeStorageFolder;
        case catalog::kClassPlaylistContainer:
            return metadata::kClassCodePlaylistContainer;
        case catalog::kClassFixedContainer:
            return metadata::kClassCodeContainer;
        case catalog::kClassImage:
            return metadata::kClassCodePhoto;
        case catalog::kClassAudio:
            return metadata::kClassCodeMusicTrack;
        case catalog::kClassVideo:
            return metadata::kClassCodeMovie;
        case catalog::kClassOther:
            return metadata::kClassCodeItem;
        default:
            // No class code. CheckObject answers it with kNoClassCode at the latest, so a row of a
            // class not listed here is not written.
            return 0;
    }
}

bool IsContainerCode(uint32_t classCode) {
    return metadata::UpnpClassKind(classCode) == kUpnpKindContainer;
}

// Builds the dotted class name from a base and up to two refinements, as in
// object.item.audioItem.musicTrack. The conditions match those of CheckObject, so a code that
// passed there has a text here.
std::optional<std::string> ClassCodeText(uint32_t classCode) {
    const uint32_t kind = metadata::UpnpClassKind(classCode);
    if ((kind != kUpnpKindItem && kind != kUpnpKindContainer) ||
        metadata::UpnpClassReservedBits(classCode) != 0 ||
        metadata::UpnpClassFirstRefinement(classCode) > kUpnpMaxRefinement ||
        metadata::UpnpClassSecondRefinement(classCode) > kUpnpMaxRefinement)
        return std::nullopt;
    std::string text(kind == kUpnpKindItem ? metadata::kUpnpItemText
                                           : metadata::kUpnpContainerText);
    // 0 stands for no refinement and adds neither name nor dot.
    if (const uint32_t first = metadata::UpnpClassFirstRefinement(classCode); first != 0) {
        text += '.';
        text += metadata::kUpnpFirstRefinements[first];
    }
    if (const uint32_t second = metadata::UpnpClassSecondRefinement(classCode); second != 0) {
        text += '.';
        text += metadata::kUpnpSecondRefinements[second];
    }
    return text;
}

// Hours are not wrapped at a day: 3725 gives 1, 62 % 60 = 2 and 5, so 01:02:05, and 360000 gives
// 100:00:00. Negative input counts as 0.
std::string DurationText(int32_t seconds) {
    if (seconds < 0)
        seconds = 0;
    // Ample: the largest int32_t is 596523 hours and some minutes, which makes 12 characters, so
    // snprintf's length stays within the buffer.
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", seconds / 3600,
                                     seconds / 60 % 60, seconds % 60);
    return std::string(buffer, static_cast<size_t>(length));
}

// One escape for the DIDL-Lite text, one for the document around it. A less-than sign becomes &lt;
// and then &amp;lt; so that the outer parser gives back &lt; and the inner one the sign itself.
void AppendEscapedTwice(std::string& out, std::string_view text) {
    common::ForEachUtf8Character(
        text, common::IllFormedParts::kEachByte,
        [&](char32_t c, std::string_view bytes) {
            switch (c) {
                case '"':
                    out += "&amp;quot;";
                    break;
                case '\'':
                    out += "&amp;apos;";
                    break;
                case '<':
                    out += "&amp;lt;";
                    break;
                case '>':
                    out += "&amp;gt;";
                    break;
                case '&':
                    out += "&amp;amp;";
                    break;
                // Written as character references: a parser would turn them
                // into blanks inside attributes and CR LF into LF in text.
                case '\t':
                    out += "&amp;#9;";
                    break;
                case '\n':
                    out += "&amp;#10;";
                    break;
                case '\r':
                    out += "&amp;#13;";
                    break;
                default:
                    // Other control characters, U+FFFE and U+FFFF are not XML
                    // characters at all.
                    if (c >= 0x20 && c != 0xFFFE && c != 0xFFFF)
                        out += bytes;
                    break;
            }
        },
        // Not UTF-8: an 8-bit tag text, read as ISO-8859-1.
        [&](std::string_view bytes) {
            // Byte 0xE9 becomes U+00E9, written as C3 A9. The cast matters where char is signed:
            // without it the byte would turn into a negative number and no valid code point.
            // Ill-formed bytes are 0x80 or above, so none of them needs escaping.
            common::AppendUtf8(out, static_cast<unsigned char>(bytes[0]));
        });
}

SerializedObject SerializeObject(const ObjectDescription& object, FilterMask mask) {
    SerializedObject result;
    result.Reason = CheckObject(object);
    if (result.Reason != 0)
        return result;

    const bool container = IsContainerCode(object.ClassCode);
    std::string& out = result.Text;
    out.reserve(512 + 256 * object.Resources.size());

    // Each attribute value of the start tag is left open and closed by the &quot; that begins the
    // next piece; the last one is closed together with the tag. A new attribute has to follow the
    // same pattern.
    out += container ? "\r\n&lt;container id=&quot;" : "\r\n&lt;item id=&quot;";
    AppendEscapedTwice(out, object.Id);
    out += "&quot; parentID=&quot;";
    AppendEscapedTwice(out, object.ParentId);
    out += "&quot; restricted=&quot;";
    out += object.Restricted ? "1" : "0";
    if (container) {
        if (mask & kFilterSearchable) {
            out += "&quot; searchable=&quot;";
            out += object.Searchable ? "1" : "0";
        }
        if (mask & kFilterChildCount) {
            out += "&quot; childCount=&quot;";
            out += std::to_string(object.ChildCount);
        }
    } else if (object.RefId && !object.RefId->empty()) {
        out += "&quot; refID=&quot;";
        AppendEscapedTwice(out, *object.RefId);
    }
    out += "&quot;&gt;";

    // Title and class are required by DIDL-Lite, so the mask has no say in them, as with id,
    // parentID and restricted above.
    AppendElement(out, "dc:title", object.Title);
    AppendElement(out, "upnp:class", ClassCodeText(object.ClassCode).value_or(""));
    if ((mask & kFilterCreator) && object.Creator)
        AppendElement(out, "dc:creator", *object.Creator);
    if ((mask & kFilterGenre) && object.Genre)
        AppendElement(out, "upnp:genre", *object.Genre);
    if ((mask & kFilterAlbum) && object.Album)
        AppendElement(out, "upnp:album", *object.Album);
    if ((mask & kFilterDate) && object.Date)
        AppendElement(out, "dc:date", *object.Date);
    if ((mask & kFilterArtist) && object.Artist)
        AppendElement(out, "upnp:artist", *object.Artist);
    if ((mask & kFilterArtist) && object.AlbumArtist)
        AppendElement(out, "upnp:artist", *object.AlbumArtist, "AlbumArtist");
    if ((mask & kFilterAuthor) && object.Composer)
        AppendElement(out, "upnp:author", *object.Composer, "Composer");
    if ((mask & kFilterTrackNumber) && object.OriginalTrackNumber > 0)
        AppendElement(out, "upnp:originalTrackNumber", std::to_string(object.OriginalTrackNumber));
    if ((mask & kFilterAlbumArt) && object.AlbumArtUri)
        AppendAlbumArt(out, *object.AlbumArtUri);
    // Without this bit no resource is written, whatever attribute bits are set; with it,
    // AppendResource applies those one by one.
    if (mask & kFilterRes) {
        for (const ResourceDescription& res : object.Resources)
            AppendResource(out, res, mask);
    }
    out += container ? "\r\n&lt;/container&gt;" : "\r\n&lt;/item&gt;";

    // The check spares the formatting when tracing is off. The first call ends without a newline,
    // and the second completes the line.
    if (platform::TraceEnabled()) {
        if (container)
            platform::Trace("Result container: ID=%s ParentID=%s ChildCount=%u ", object.Id.c_str(),
                            object.ParentId.c_str(), object.ChildCount);
        else
            platform::Trace("Result item: ID=%s ParentID=%s RefID=%s ", object.Id.c_str(),
                            object.ParentId.c_str(), OrEmpty(object.RefId));
        platform::Trace(" (T='%s' C='%s' G='%s' A='%s')\n", object.Title.c_str(),
                        OrEmpty(object.Creator), OrEmpty(object.Genre), OrEmpty(object.Album));
    }
    return result;
}

// Reads the number at the start and stops at the first other character: "12 x" gives 12, empty
// text gives 0.
uint32_t ChildCountOf(std::string_view deserialization) {
    uint64_t count = 0;
    for (char c : deserialization) {
        if (c < '0' || c > '9')
            break;
        count = count * 10 + static_cast<uint64_t>(c - '0');
        // Caps the result at 4294967295. The count is thus at most UINT32_MAX ahead of each
        // multiplication, so the 64-bit arithmetic cannot overflow.
        if (count > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(count);
}

ObjectDescription DescribeRow(const catalog::CatalogRow& row, const ObjectRef& request,
                              BrowseKind kind, const ResourceProducer& producers,
                              std::span<const Ipv4Address> addresses) {
    ObjectDescription object;
    object.Title = row.Title;
    if (!row.Creator.empty())
        object.Creator = row.Creator;
    if (!row.Genre.empty())
        object.Genre = row.Genre;
    if (!row.Album.empty())
        object.Album = row.Album;
    object.ClassCode = ClassCodeOfCatalogClass(row.Class);
    if (catalog::IsItemClass(row.Class))
        AddItemProperties(object, row);

    const RowFacts facts{row.Key, row.ParentKey, row.Class};
    // The same column serves two purposes: for containers it starts with the child count, for
    // items it is the metadata line read by AddItemProperties.
    if (IsContainerCode(object.ClassCode))
        object.ChildCount = ChildCountOf(row.Deserialization);
    else
        object.RefId = GetRefID(facts, request, kind);
    object.Restricted = true;
    object.Searchable = false;
    object.Id = GetObjectID(facts, request, kind);
    object.ParentId = GetParentID(facts, request, kind);
    object.Resources = producers.MakeResources(row, addresses);
    // One link only, so the first address is taken, while the resources get the whole list.
    // front() on an empty span would be undefined, hence the test.
    if (catalog::IsItemClass(row.Class) && !addresses.empty())
        object.AlbumArtUri = producers.MakeAlbumArtUri(row, addresses.front());
    return object;
}

ObjectDescription DescribeGroup(const catalog::GroupRow& group, const ObjectRef& request) {
    ObjectDescription object;
    object.Title = group.Value;
    object.ClassCode = kGroupClassCode;
    // A plain cast would turn a count of -1 into 4294967295.
    object.ChildCount = group.Count > 0 ? static_cast<uint32_t>(group.Count) : 0;
    object.Restricted = true;
    object.Searchable = false;
    object.Id = GetGroupObjectID(group.Value, request);
    object.ParentId = std::to_string(request.ContainerNumber);
    return object;
}

}  // namespace kivo::contentdirectory
