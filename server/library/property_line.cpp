/*
 * Turns the property set gathered for one media file into the line the catalog stores, copying key
 * by key without judging the values. A missing key is no error: the field gets the default given
 * beside it.
 */
#include "server/library/property_line.h"

namespace kivo::library {

namespace keys = metadata::keys;

// The readers field is not assigned here, so it keeps the value a new StoredMetadataLine starts
// with.
catalog::StoredMetadataLine StoredMetadataLineFrom(const metadata::MediaPropertySet& properties) {
    catalog::StoredMetadataLine line;
    line.filetime = static_cast<uint32_t>(properties.GetNumber(keys::kFileTime, 0));
    // Read as 64 bits, since a size of 2 GiB or more does not fit a signed 32-bit number; -1 keeps
    // a missing size apart from an empty file's 0.
    line.filesize = properties.GetNumber64(keys::kFileSize, -1);
    line.extension = properties.GetText(keys::kExtension, "<>");
    line.width = properties.GetNumber(keys::kWidth, -1);
    line.height = properties.GetNumber(keys::kHeight, -1);
    line.duration = properties.GetNumber(keys::kDuration, -1);
    line.bitrate = properties.GetNumber(keys::kBitRate, -1);
    line.colordepth = properties.GetNumber(keys::kColorDepth, -1);
    line.bitspersample = properties.GetNumber(keys::kBitsPerSample, -1);
    line.samplefreq = properties.GetNumber(keys::kSampleFreq, -1);
    line.audiochannels = properties.GetNumber(keys::kAudioChannels, -1);
    line.protection = properties.GetText(keys::kProtection, "");
    line.dlnaprofile = properties.GetText(keys::kDlnaProfile, "");
    line.track = properties.GetNumber(keys::kTrack, -1);
    line.date = properties.GetText(keys::kDate, "");
    line.albumartist = properties.GetText(keys::kAlbumArtist, "");
    line.composer = properties.GetText(keys::kComposer, "");
    line.orientation = properties.GetNumber(keys::kOrientation, -1);
    // Like the file time, a missing value becomes 0 here, where the other numbers use -1.
    line.thumbnail = properties.GetNumber(keys::kThumbnail, 0);
    return line;
}

}  // namespace kivo::library
