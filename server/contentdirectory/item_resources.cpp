#include "server/contentdirectory/item_resources.h"

#include <charconv>
#include <limits>

#include "server/contentdirectory/dlna_delivery.h"
#include "server/net/text_codec.h"

namespace kivo::contentdirectory {
namespace {

template <typename Number>
void ReadNumber(std::string_view field, Number& out) {
    Number value{};
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    if (error == std::errc{} && stop == end)
        out = value;
}

}  // namespace

ItemMetadata ReadItemMetadata(std::string_view storedLine) {
    ItemMetadata meta;
    int index = 0;
    while (!storedLine.empty() && index < 19) {
        const size_t feed = storedLine.find('\n');
        const std::string_view field = storedLine.substr(0, feed);
        switch (index) {
            case 0:  // file time: not a resource field
                break;
            case 1:
                ReadNumber(field, meta.Size);
                break;
            case 2:
                meta.Extension = std::string(field);
                break;
            case 3:
                ReadNumber(field, meta.Width);
                break;
            case 4:
                ReadNumber(field, meta.Height);
                break;
            case 5:
                ReadNumber(field, meta.Duration);
                break;
            case 6:
                ReadNumber(field, meta.Bitrate);
                break;
            case 7:
                ReadNumber(field, meta.ColorDepth);
                break;
            case 8:
                ReadNumber(field, meta.BitsPerSample);
                break;
            case 9:
                ReadNumber(field, meta.SampleFrequency);
                break;
            case 10:
                ReadNumber(field, meta.AudioChannels);
                break;
            case 11:
                meta.Protection = std::string(field);
                break;
            case 12:
                meta.DlnaProfile = std::string(field);
                meta.HasDlnaProfile = true;
                break;
            case 13:
                ReadNumber(field, meta.Track);
                break;
            case 14:
                meta.Date = std::string(field);
                break;
            case 15:
                meta.AlbumArtist = std::string(field);
                break;
            case 16:
                meta.Composer = std::string(field);
                break;
            case 17:
                ReadNumber(field, meta.Orientation);
                break;
            case 18:
                ReadNumber(field, meta.Thumbnail);
                break;
        }
        ++index;
        if (feed == std::string_view::npos)
            break;
        storedLine.remove_prefix(feed + 1);
    }
    return meta;
}

std::vector<ResourceDescription> MakeItemResources(const catalog::CatalogRow& row,
                                                   std::span<const Ipv4Address> addresses,
                                                   const MediaLinkBuilder& buildLink) {
    std::vector<ResourceDescription> resources;
    if (!catalog::IsItemClass(row.Class) || addresses.empty())
        return resources;

    const ItemMetadata meta = ReadItemMetadata(row.Deserialization);
    const std::string title = net::NetXmlUnescape(row.Title);
    const std::string creator = net::NetXmlUnescape(row.Creator);
    const std::string extension = net::NetXmlUnescape(meta.Extension);

    ResourceDescription common;
    common.ProtocolInfo = DescribeDelivery(row.Class, meta).protocolInfo;
    common.Width = meta.Width;
    common.Height = meta.Height;
    common.Duration = meta.Duration;
    common.Bitrate = meta.Bitrate;
    common.ColorDepth = meta.ColorDepth;
    common.Size = meta.Size;
    common.BitsPerSample = meta.BitsPerSample;
    common.SampleFrequency = meta.SampleFrequency;
    common.AudioChannels = meta.AudioChannels;
    common.Protection = meta.Protection;

    resources.reserve(addresses.size());
    for (const Ipv4Address address : addresses) {
        ResourceDescription res = common;
        res.Link = buildLink(address, title, creator, extension);
        resources.push_back(std::move(res));
    }
    return resources;
}

}  // namespace kivo::contentdirectory
