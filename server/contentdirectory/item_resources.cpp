#include "server/contentdirectory/item_resources.h"

#include "server/contentdirectory/dlna_delivery.h"
#include "server/net/text_codec.h"

namespace kivo::contentdirectory {

std::vector<ResourceDescription> MakeItemResources(const catalog::CatalogRow& row,
                                                   std::span<const Ipv4Address> addresses,
                                                   const MediaLinkBuilder& buildLink) {
    std::vector<ResourceDescription> resources;
    if (!catalog::IsItemClass(row.Class) || addresses.empty())
        return resources;

    const catalog::StoredMetadataLine meta = catalog::ReadStoredMetadataLine(row.Deserialization);
    const std::string title = net::NetXmlUnescape(row.Title);
    const std::string creator = net::NetXmlUnescape(row.Creator);
    const std::string extension = net::NetXmlUnescape(meta.extension);

    ResourceDescription common;
    common.ProtocolInfo = DescribeDelivery(row.Class, meta).protocolInfo;
    common.Width = meta.width;
    common.Height = meta.height;
    common.Duration = meta.duration;
    common.Bitrate = meta.bitrate;
    common.ColorDepth = meta.colordepth;
    common.Size = meta.filesize;
    common.BitsPerSample = meta.bitspersample;
    common.SampleFrequency = meta.samplefreq;
    common.AudioChannels = meta.audiochannels;
    common.Protection = meta.protection;

    resources.reserve(addresses.size());
    for (const Ipv4Address address : addresses) {
        ResourceDescription res = common;
        res.Link = buildLink(address, title, creator, extension);
        resources.push_back(std::move(res));
    }
    return resources;
}

}  // namespace kivo::contentdirectory
