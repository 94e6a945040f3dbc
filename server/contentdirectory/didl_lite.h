#pragma once

// DIDL-Lite output of the content directory: the description of one object
// (a catalog row or a group value) and its serialization as the escaped text
// that goes into the Result argument of a Browse answer.
//
// The Result argument is XML text inside the SOAP envelope, so the DIDL-Lite
// markup is written escaped once ("&lt;item id=&quot;...") and every value
// escaped twice ("Rock &amp;amp; Roll"). Whatever the catalog holds, the
// document a control point gets after unescaping the argument once is
// well-formed UTF-8 XML: bytes that are not UTF-8 (8-bit tag texts) are read
// as ISO-8859-1 characters and characters XML 1.0 forbids are left out.
//
// Pure functions over values; callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/contentdirectory/filter.h"
#include "server/contentdirectory/object_id.h"
#include "server/metadata/upnp_class.h"

namespace kivo::contentdirectory {

class ResourceProducer;

// IPv4 address in network byte order, as the address lists hold them.
using Ipv4Address = uint32_t;

// One res element. Numbers are -1 when absent (any negative number is).
struct ResourceDescription {
    std::string Link;
    std::string ProtocolInfo;  // "http-get:*:audio/mpeg:*"
    int32_t Width = -1;        // pixels
    int32_t Height = -1;
    int32_t Duration = -1;  // whole seconds
    int32_t Bitrate = -1;   // bits per second; written as bytes per second
    int32_t ColorDepth = -1;
    int64_t Size = -1;  // bytes, the whole size even beyond 4 GiB
    int32_t BitsPerSample = -1;
    int32_t SampleFrequency = -1;
    int32_t AudioChannels = -1;
    std::optional<std::string> Protection;  // present even when empty

    bool operator==(const ResourceDescription&) const = default;
};

// One object to be written.
struct ObjectDescription {
    std::string Id;
    std::string ParentId;
    std::optional<std::string> RefId;
    std::string Title;
    std::optional<std::string> Creator;  // none when the row's value is empty
    std::optional<std::string> Album;
    std::optional<std::string> Genre;
    // Items only: what today's tags and photos tell (none when not known).
    std::optional<std::string> Date;         // dc:date, "YYYY-MM-DD[Thh:mm:ss]"
    std::optional<std::string> Artist;       // upnp:artist, the performer
    std::optional<std::string> AlbumArtist;  // upnp:artist role="AlbumArtist"
    std::optional<std::string> Composer;     // upnp:author role="Composer"
    int32_t OriginalTrackNumber = -1;        // upnp:originalTrackNumber when above 0
    std::optional<std::string> AlbumArtUri;  // upnp:albumArtURI, a JPEG_TN thumbnail
    uint32_t ClassCode = 0;                  // UPnP class code, below
    uint32_t ChildCount = 0;                 // containers only
    bool Restricted = true;
    bool Searchable = false;
    std::vector<ResourceDescription> Resources;
};

// UPnP class code: bits 0-1 the kind (1 item, 2 container), bits 8-15 zero,
// bits 16-23 the second refinement index, bits 24-31 the first (1 to 12).
inline constexpr uint32_t kGroupClassCode = metadata::kClassCodeContainer;  // object.container

// The UPnP class code of a catalog class (1 storageFolder, 2 playlistContainer,
// 3 container, 4 imageItem.photo, 5 audioItem.musicTrack, 6 videoItem.movie,
// 7 item); 0 for any other class, which cannot be written. Media items take
// the refined classes players list music, photos and films by; control
// points that look for the base classes find them through derivedfrom.
uint32_t ClassCodeOfCatalogClass(int32_t catalogClass);

// "object.item.audioItem" and the like; none for a code that cannot be
// written (see the reasons of SerializeObject).
std::optional<std::string> ClassCodeText(uint32_t classCode);

// True when the code's kind is container (2).
bool IsContainerCode(uint32_t classCode);

// "%02d:%02d:%02d" of hours, minutes and seconds: 245 -> "00:04:05",
// 360000 -> "100:00:00".
std::string DurationText(int32_t seconds);

// Appends text escaped for a value inside the Result argument: the five XML
// specials become "&amp;quot;", "&amp;apos;", "&amp;lt;", "&amp;gt;" and
// "&amp;amp;"; forbidden characters are left out and 8-bit bytes turned
// into UTF-8 (see the top of this file).
void AppendEscapedTwice(std::string& out, std::string_view text);

// Failure reasons of SerializeObject.
enum SerializeFailure : int {
    kMissingId = -8,
    kMissingParentId = -9,
    kMissingTitle = -7,
    kNoClassCode = -1,
    kContainerWithRefId = -6,
    kNoKind = -2,  // kind bits 0 (or 3, which names neither kind)
    kBadFirstRefinement = -3,
    kBadSecondRefinement = -4,
    kReservedBitsSet = -5,
};

struct SerializedObject {
    int Reason = 0;    // 0, or a SerializeFailure
    std::string Text;  // the escaped fragment when Reason is 0

    bool Ok() const { return Reason == 0; }
};

// The escaped DIDL-Lite fragment of one object ("\r\n&lt;item id=..." up to
// "&lt;/item&gt;"), without the DIDL-Lite wrapper, writing the optional
// properties of the mask. Writes the "Result container: ..." or
// "Result item: ..." trace line.
SerializedObject SerializeObject(const ObjectDescription& object, FilterMask mask);

// The constant opening and closing of the Result argument.
inline constexpr std::string_view kDidlLiteOpening =
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;";
inline constexpr std::string_view kDidlLiteClosing = "\r\n&lt;/DIDL-Lite&gt;";

// The child count a container row keeps in Deserialization: the decimal
// number at its start, 0 when it does not start with a digit.
uint32_t ChildCountOf(std::string_view deserialization);

// Describes a (normalized) catalog row for a request: its texts, class,
// identifiers (object_id.h), child count or reference identifier, the
// resources the producers give for the addresses (the request's interface
// first) and, for an item, the link of its album art on the first address.
ObjectDescription DescribeRow(const catalog::CatalogRow& row, const ObjectRef& request,
                              BrowseKind kind, const ResourceProducer& producers,
                              std::span<const Ipv4Address> addresses);

// Describes a group container of the group category the request names:
// title the value, class object.container, the group's count, id N/"V",
// parent N, no resources.
ObjectDescription DescribeGroup(const catalog::GroupRow& group, const ObjectRef& request);

}  // namespace kivo::contentdirectory
