#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The stored metadata line: the text an item row keeps in its
// `Deserialization` column (a container row keeps its child count there).
// Ingestion writes it once, when the row is made; the content directory, the
// file server, the playlists and the configuration interface read it. Each
// field is followed by a line feed, in this order:
//
//   filetime (%lu, 0)   filesize (64-bit, -1)   extension ("<>")
//   width  height  duration  bitrate  colordepth  bitspersample
//   samplefreq  audiochannels (%d each, -1)     protection ("")
//
// then the fields of today's readers, each only ever added after the last,
// so that lines written before them still read (their fields take the
// defaults) and older readers still find the first twelve where they were:
//
//   dlnaprofile ("")  track (-1)  date ("")  albumartist ("")  composer ("")
//   orientation (-1)  thumbnail (0: none; 1: the file's own picture, a
//   photo or the cover in its tags; 2: the cover file of its folder)
//   readers (the revision of the readers that wrote the line,
//   kReadersRevision; a line written before the field existed tells it by
//   its number of fields, ReadersRevisionOfFields)
//
// (defaults in brackets: what a line is written with when its reader found
// nothing).
//
// Two readings: the strict one (ParseStoredMetadataLine), for the library,
// which must tell a line it can trust from a damaged one; and the lenient one
// (ReadStoredMetadataLine, StoredMetadataFieldOf), for descriptions, which make
// the most of any text and never fail.
//
// Thread safety: plain data and pure functions.
namespace kivo::catalog {

// Size of the buffer the line is built in, terminator included. Every line
// the readers' values make fits; a longer one is still written whole, never
// cut (see FormatStoredMetadataLine).
inline constexpr std::size_t kStoredMetadataLineBufferSize = 2048;

// The revision of today's readers. It goes up whenever a reader comes to
// store more or other values for some kind of file, so that the rows older
// readers wrote are read again (read_again.h says which).
//   1  twelve or thirteen fields: the first readers (MP3 by id3lib, the
//      sizes of GIF, JPEG, PNG, BMP and TIFF pictures)
//   2  seventeen: every audio format by TagLib, with track, date, album
//      artist and composer
//   3  nineteen: films by FFmpeg, EXIF dates and turns, WebP and HEIF sizes,
//      the thumbnail field (covers, JPEG and PNG photos)
//   4  twenty: thumbnails of WebP and HEIF photos; the revision field
inline constexpr int32_t kReadersRevision = 4;

// The position of each field in the line, from 0.
enum StoredMetadataField : std::size_t {
    kFileTimeField,
    kFileSizeField,
    kExtensionField,
    kWidthField,
    kHeightField,
    kDurationField,
    kBitRateField,
    kColorDepthField,
    kBitsPerSampleField,
    kSampleFreqField,
    kAudioChannelsField,
    kProtectionField,
    kDlnaProfileField,
    kTrackField,
    kDateField,
    kAlbumArtistField,
    kComposerField,
    kOrientationField,
    kThumbnailField,
    kReadersField,
};

// Number of fields a line has had from the start, and has now.
inline constexpr std::size_t kStoredMetadataFirstFields = kProtectionField + 1;
inline constexpr std::size_t kStoredMetadataFields = kReadersField + 1;

// The revision of the readers that wrote a line without the revision field,
// told by its number of fields.
int32_t ReadersRevisionOfFields(std::size_t fields);

struct StoredMetadataLine {
    uint32_t filetime = 0;         // no reader writes it
    int64_t filesize = -1;         // whole size in bytes; -1 when it could not be read
    std::string extension = "<>";  // without its dot; "<>" marks a name without one
    int32_t width = -1;
    int32_t height = -1;
    int32_t duration = -1;  // play time in seconds
    int32_t bitrate = -1;
    int32_t colordepth = -1;
    int32_t bitspersample = -1;
    int32_t samplefreq = -1;
    int32_t audiochannels = -1;
    std::string protection;   // no reader writes it
    std::string dlnaprofile;  // DLNA.ORG_PN name, "" when none fits
    int32_t track = -1;       // number on its album
    std::string date;         // "YYYY", "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS"
    std::string albumartist;
    std::string composer;
    int32_t orientation = -1;  // EXIF orientation, 1 to 8
    int32_t thumbnail = 0;
    int32_t readers = kReadersRevision;
    // How many of the known fields the text that was read held
    // (kStoredMetadataFields for a line made here): a line of
    // kDlnaProfileField fields or fewer was written before profiles were, and
    // its empty profile says nothing. Not written.
    std::size_t fields = kStoredMetadataFields;

    bool operator==(const StoredMetadataLine&) const = default;
};

// "%lu\n%lld\n%s\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n%s\n" and the later
// fields. A line feed or carriage return inside a text field (possible in
// Linux file names and tags) is written as "?", so the text always has
// exactly kStoredMetadataFields lines. A text is written up to its first NUL.
// The line is never cut: whatever its length, it reads back.
std::string FormatStoredMetadataLine(const StoredMetadataLine& line);

// The strict reading: nullopt unless the text holds at least the first
// twelve line-feed-terminated fields and every numeric field it holds is a
// decimal number. Fields a line does not hold (written before they existed)
// keep their defaults, except `readers`, which the number of fields tells;
// fields beyond the known ones are passed over.
std::optional<StoredMetadataLine> ParseStoredMetadataLine(std::string_view text);

// The lenient reading, for descriptions: any text reads. The fields are the
// pieces between line feeds, the last one with or without its line feed; a
// numeric field that is not wholly a number of its type, and a field the
// text does not hold, take the reading's defaults, which differ from the
// written ones where a description has nothing to say: size 0, extension
// empty, every other field as written (`readers` as its number of fields
// tells, when it does not hold that field).
StoredMetadataLine ReadStoredMetadataLine(std::string_view text);

// One field as the lenient reading takes it; none when the text does not
// hold it. Reads no further than that field (a search calls it per row, so
// it is inline).
inline std::optional<std::string_view> StoredMetadataFieldOf(std::string_view text,
                                                             std::size_t index) {
    for (std::size_t i = 0; !text.empty() && i < kStoredMetadataFields; ++i) {
        const std::size_t feed = text.find('\n');
        if (i == index)
            return text.substr(0, feed);
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return std::nullopt;
}

// A numeric field as the lenient reading takes it: the whole field a number
// of the type; none otherwise.
template <typename Number>
std::optional<Number> StoredMetadataNumberOf(std::string_view text, std::size_t index) {
    const std::optional<std::string_view> field = StoredMetadataFieldOf(text, index);
    if (!field)
        return std::nullopt;
    Number value{};
    const char* end = field->data() + field->size();
    const auto [stop, error] = std::from_chars(field->data(), end, value);
    if (error != std::errc{} || stop != end)
        return std::nullopt;
    return value;
}

}  // namespace kivo::catalog
