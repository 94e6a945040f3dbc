#pragma once

// How a media item is delivered, in the terms of the DLNA guidelines: the
// protocolInfo of its res elements, the contentFeatures.dlna.org header of
// its HTTP answers (the same fourth field), and the transfer modes it can be
// fetched in. One place forms them, so a control point that matched an item
// by its res protocolInfo finds the same features in the answer.
//
// Thread-safety: pure functions over values, and SourceProtocolInfo, which
// forms its text once; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/contentdirectory/item_resources.h"

namespace kivo::contentdirectory {

// The transfer modes of transferMode.dlna.org, as bits.
enum TransferMode : uint8_t {
    kStreamingTransfer = 1,    // "Streaming": played as it arrives
    kInteractiveTransfer = 2,  // "Interactive": shown at once (pictures)
    kBackgroundTransfer = 4,   // "Background": copied, no time constraint
};
using TransferModes = uint8_t;

// Audio and video stream, pictures are interactive; every item can be
// fetched in the background.
TransferModes TransferModesOfClass(int32_t catalogClass);

// The mode a transferMode.dlna.org value names (letter case aside); none
// for any other text.
std::optional<TransferMode> ParseTransferMode(std::string_view value);

// The profile name of an item for DLNA.ORG_PN: the one stored with the row;
// for a row stored before profiles were (its line has no profile field),
// "MP3" for audio/mpeg and the JPEG, PNG and GIF profiles its stored width
// and height fit. "" when none is known.
std::string DlnaProfileOf(std::string_view mimeType, const catalog::StoredMetadataLine& meta);

// The fourth field of protocolInfo and the value of contentFeatures.dlna.org:
// "DLNA.ORG_PN=<profile>;" (only with a profile), "DLNA.ORG_OP=01" (byte
// ranges, no time seek), "DLNA.ORG_CI=0" (the file as it is, not converted)
// and DLNA.ORG_FLAGS with the modes, connection stalling and DLNA 1.5.
std::string DlnaFeatures(std::string_view profile, TransferModes modes);

// The fourth field of a thumbnail (a JPEG_TN picture made of the item, so
// DLNA.ORG_CI=1: converted), fetched as pictures are.
std::string ThumbnailFeatures();

struct ItemDelivery {
    std::string mimeType;         // as the media type table gives it for the extension
    std::string protocolInfo;     // "http-get:*:<mime>:<features>"; "" where the table has none
    std::string contentFeatures;  // the features alone; "" where the table has none
    TransferModes modes = kBackgroundTransfer;
};

// The delivery of an item row of a catalog class with its stored line.
ItemDelivery DescribeDelivery(int32_t catalogClass, const catalog::StoredMetadataLine& meta);

// Every protocol information the server serves: for each MIME type of the
// media type table (and the default one), in table order, the profiles it is
// known to carry ("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM") and the type
// itself with any features ("http-get:*:image/jpeg:*"), joined by ",".
// GetProtocolInfo answers it as Source and SourceProtocolInfo carries it.
const std::string& ServedProtocolInfo();

}  // namespace kivo::contentdirectory
