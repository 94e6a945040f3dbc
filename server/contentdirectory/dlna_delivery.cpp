#include "server/contentdirectory/dlna_delivery.h"

#include <cstdio>
#include <set>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/metadata/dlna_profile.h"
#include "server/metadata/media_type_table.h"
#include "server/net/text_codec.h"

namespace kivo::contentdirectory {
namespace {

// DLNA.ORG_FLAGS: the primary flags in the first eight of the 32 hexadecimal
// digits.
constexpr uint32_t kStreamingFlag = 0x01000000;
constexpr uint32_t kInteractiveFlag = 0x00800000;
constexpr uint32_t kBackgroundFlag = 0x00400000;
// A client may stop reading for a while (a paused renderer) without losing
// the connection: the server holds a stalled answer, it never times it out.
constexpr uint32_t kConnectionStallFlag = 0x00200000;
constexpr uint32_t kDlnaVersion15Flag = 0x00100000;

// The profiles the fallback and the readers' stored profiles can name, by
// MIME type (dlna_profile.cpp gives them).
std::vector<std::string_view> KnownProfiles(std::string_view mimeType) {
    if (mimeType == "audio/mpeg")
        return {"MP3", "MP3X"};
    if (mimeType == "image/jpeg")
        return {"JPEG_TN", "JPEG_SM", "JPEG_MED", "JPEG_LRG"};
    if (mimeType == "image/png")
        return {"PNG_TN", "PNG_LRG"};
    if (mimeType == "image/gif")
        return {"GIF_LRG"};
    if (mimeType == "audio/mp4")
        return {"AAC_ISO_320",      "AAC_ISO",      "AAC_MULT5_ISO",
                "HEAAC_L2_ISO_320", "HEAAC_L2_ISO", "HEAAC_MULT5_ISO"};
    if (mimeType == "audio/aac")
        return {"AAC_ADTS_320",      "AAC_ADTS",      "AAC_MULT5_ADTS",
                "HEAAC_L2_ADTS_320", "HEAAC_L2_ADTS", "HEAAC_MULT5_ADTS"};
    if (mimeType == "audio/x-ms-wma")
        return {"WMABASE", "WMAFULL", "WMAPRO"};
    if (mimeType == "video/mp4")
        return {"AVC_MP4_BL_CIF15_AAC_520", "AVC_MP4_BL_CIF30_AAC_940", "AVC_MP4_MP_SD_AAC_MULT5",
                "AVC_MP4_MP_SD_AC3",        "AVC_MP4_MP_SD_MPEG1_L3",   "AVC_MP4_MP_HD_720p_AAC",
                "AVC_MP4_MP_HD_1080i_AAC",  "AVC_MP4_HP_HD_AAC",        "MPEG4_P2_MP4_SP_AAC",
                "MPEG4_P2_MP4_ASP_AAC"};
    if (mimeType == "video/mpeg")
        return {"MPEG_PS_PAL",
                "MPEG_PS_NTSC",
                "MPEG1",
                "MPEG_TS_SD_EU_ISO",
                "MPEG_TS_SD_NA_ISO",
                "MPEG_TS_HD_NA_ISO",
                "AVC_TS_MP_SD_AAC_MULT5_ISO",
                "AVC_TS_MP_SD_AC3_ISO",
                "AVC_TS_MP_SD_MPEG1_L3_ISO",
                "AVC_TS_MP_HD_AAC_MULT5_ISO",
                "AVC_TS_MP_HD_AC3_ISO",
                "AVC_TS_MP_HD_MPEG1_L3_ISO"};
    if (mimeType == "video/vnd.dlna.mpeg-tts")
        return {"MPEG_TS_SD_EU_T",          "MPEG_TS_SD_NA_T",    "MPEG_TS_HD_NA_T",
                "AVC_TS_MP_SD_AAC_MULT5_T", "AVC_TS_MP_SD_AC3_T", "AVC_TS_MP_SD_MPEG1_L3_T",
                "AVC_TS_MP_HD_AAC_MULT5_T", "AVC_TS_MP_HD_AC3_T", "AVC_TS_MP_HD_MPEG1_L3_T"};
    return {};
}

// "http-get:*:<mime>:" of a table protocolInfo, the part before its fourth
// field; none when it has not four fields.
std::optional<std::string_view> FirstThreeFields(std::string_view protocolInfo) {
    size_t colon = 0;
    for (int i = 0; i < 3; ++i) {
        // Steps to the third colon and keeps it: "http-get:*:image/png:*" yields
        // "http-get:*:image/png:", to which callers append a fourth field directly. The view
        // points into the argument's text and is valid only as long as that text.
        colon = protocolInfo.find(':', i == 0 ? 0 : colon + 1);
        if (colon == std::string_view::npos)
            return std::nullopt;
    }
    return protocolInfo.substr(0, colon + 1);
}

}  // namespace

TransferModes TransferModesOfClass(int32_t catalogClass) {
    switch (catalogClass) {
        case catalog::kClassAudio:
        case catalog::kClassVideo:
            return kStreamingTransfer | kBackgroundTransfer;
        case catalog::kClassImage:
            return kInteractiveTransfer | kBackgroundTransfer;
        default:
            return kBackgroundTransfer;
    }
}

std::optional<TransferMode> ParseTransferMode(std::string_view value) {
    value = net::NetTrimBlanks(value);
    if (net::NetEqualsIgnoreCase(value, "Streaming"))
        return kStreamingTransfer;
    if (net::NetEqualsIgnoreCase(value, "Interactive"))
        return kInteractiveTransfer;
    if (net::NetEqualsIgnoreCase(value, "Background"))
        return kBackgroundTransfer;
    return std::nullopt;
}

std::string DlnaProfileOf(std::string_view mimeType, const catalog::StoredMetadataLine& meta) {
    if (meta.fields > catalog::kDlnaProfileField)
        return meta.dlnaprofile;
    if (mimeType == "audio/mpeg")
        return "MP3";
    metadata::DlnaStreamValues values;
    if (mimeType == "image/jpeg")
        values.container = metadata::MediaContainer::kJpeg;
    else if (mimeType == "image/png")
        values.container = metadata::MediaContainer::kPng;
    else if (mimeType == "image/gif")
        values.container = metadata::MediaContainer::kGif;
    else
        return {};
    values.width = meta.width;
    values.height = meta.height;
    return metadata::DlnaProfileName(values);
}

namespace {

std::string Features(std::string_view profile, TransferModes modes, bool converted) {
    uint32_t flags = kConnectionStallFlag | kDlnaVersion15Flag;
    if (modes & kStreamingTransfer)
        flags |= kStreamingFlag;
    if (modes & kInteractiveTransfer)
        flags |= kInteractiveFlag;
    if (modes & kBackgroundTransfer)
        flags |= kBackgroundFlag;
    std::string features;
    if (!profile.empty()) {
        features += "DLNA.ORG_PN=";
        features += profile;
        features += ';';
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", flags);
    features += "DLNA.ORG_OP=01;DLNA.ORG_CI=";
    features += converted ? '1' : '0';
    features += ";DLNA.ORG_FLAGS=";
    features += hex;
    features += "000000000000000000000000";
    return features;
}

}  // namespace

std::string DlnaFeatures(std::string_view profile, TransferModes modes) {
    return Features(profile, modes, false);
}

std::string ThumbnailFeatures() {
    return Features("JPEG_TN", TransferModesOfClass(catalog::kClassImage), true);
}

ItemDelivery DescribeDelivery(int32_t catalogClass, const catalog::StoredMetadataLine& meta) {
    ItemDelivery delivery;
    const std::string extension = net::NetXmlUnescape(meta.extension);
    delivery.mimeType = std::string(metadata::MediaTypeTable::LookupMimeType(extension));
    delivery.modes = TransferModesOfClass(catalogClass);
    const std::optional<std::string_view> head =
        FirstThreeFields(metadata::MediaTypeTable::LookupProtocolInfo(extension));
    if (!head)
        return delivery;  // a row without protocolInfo (".dvr-ms") stays without
    delivery.contentFeatures = DlnaFeatures(DlnaProfileOf(delivery.mimeType, meta), delivery.modes);
    delivery.protocolInfo = std::string(*head) + delivery.contentFeatures;
    return delivery;
}

const std::string& ServedProtocolInfo() {
    // A function-local static is initialised once even when several threads arrive together: the
    // others wait, and all get a reference to the same string.
    static const std::string list = [] {
        std::vector<std::string_view> protocolInfos;
        for (const metadata::MediaTypeRow& row : metadata::MediaTypeTable::Rows())
            protocolInfos.push_back(row.protocolInfo);
        protocolInfos.push_back(metadata::kDefaultProtocolInfo);
        std::string text;
        // Keyed by the first three fields, so extensions that share a MIME type give one group of
        // entries, at the place of the first of them.
        std::set<std::string_view> seen;
        for (std::string_view protocolInfo : protocolInfos) {
            const std::optional<std::string_view> head = FirstThreeFields(protocolInfo);
            if (!head || !seen.insert(*head).second)
                continue;
            // Drops the trailing colon so that rfind lands on the one before the MIME type:
            // "http-get:*:audio/mpeg:" is cut to "http-get:*:audio/mpeg", which leaves
            // "audio/mpeg".
            const std::string_view fields = head->substr(0, head->size() - 1);
            const std::string_view mimeType = fields.substr(fields.rfind(':') + 1);
            for (std::string_view profile : KnownProfiles(mimeType)) {
                text += text.empty() ? "" : ",";
                text += *head;
                text += "DLNA.ORG_PN=";
                text += profile;
            }
            text += text.empty() ? "" : ",";
            text += *head;
            text += '*';
        }
        return text;
    }();
    return list;
}

}  // namespace kivo::contentdirectory
