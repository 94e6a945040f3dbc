/*
 * Turns the stored metadata of a catalog row into text, with one field to a line, and back. Fields
 * are known by position alone, so the writer's order and the field constants used by both readers
 * must agree. ParseStoredMetadataLine is strict and gives nothing for a malformed text, while
 * ReadStoredMetadataLine takes what it can and leaves the rest at its defaults. Both accept
 * shorter texts with fewer fields and then derive the readers' revision from the number of fields.
 */
#include "server/catalog/stored_metadata_line.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

namespace kivo::catalog {

namespace {

// A text field must stay on its own line.
std::string OneLine(std::string text) {
    // A line feed inside a text would push the later fields one position on; "a\nb" is stored as
    // "a?b".
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = '?';
    }
    return text;
}

// The whole field must be a number: "12" passes, while "", " 12", "12x" and a value too large for
// the type fail. After "12x" `out` already holds 12, so the result is of no use when this returns
// false.
template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// The lenient reading of a numeric field: its value when it is wholly a
// number of the type, else what `out` held.
template <typename Number>
void ReadNumber(std::string_view field, Number& out) {
    // Read into a value of its own first, so that a field such as "12x" does not leave its 12 in
    // `out`.
    Number value{};
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    if (error == std::errc{} && stop == end)
        out = value;
}

// Hands each of the first kStoredMetadataFields pieces of the lenient
// reading to read(index, piece); returns how many there were.
template <typename Read>
std::size_t ForEachPiece(std::string_view text, Read&& read) {
    std::size_t index = 0;
    // A final line feed opens no further piece, but a last piece without one counts: "5\n" is one
    // piece, "5\n\n7" is three, the second of them empty. Whatever follows the last known field is
    // not looked at.
    while (!text.empty() && index < kStoredMetadataFields) {
        const std::size_t feed = text.find('\n');
        read(index, text.substr(0, feed));
        ++index;
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return index;
}

}  // namespace

// Tells the revision of a line that does not state it, from its length: 19 fields give 3, 17 or 18
// give 2, fewer give 1. The tests run from the longest down, so the first that holds decides.
int32_t ReadersRevisionOfFields(std::size_t fields) {
    if (fields >= kStoredMetadataFields)
        return kReadersRevision;
    if (fields >= 19)
        return 3;
    // The eighteenth field (the turn) came with the films, in the same
    // release as the nineteenth; a line of seventeen or eighteen fields is
    // TagLib's all the same.
    if (fields >= 17)
        return 2;
    return 1;
}

std::string FormatStoredMetadataLine(const StoredMetadataLine& line) {
    const std::string extension = OneLine(line.extension);
    const std::string protection = OneLine(line.protection);
    const std::string dlnaprofile = OneLine(line.dlnaprofile);
    const std::string date = OneLine(line.date);
    const std::string albumartist = OneLine(line.albumartist);
    const std::string composer = OneLine(line.composer);
    // Used for both attempts, so that they cannot differ in format or length. The arguments follow
    // the field positions. snprintf returns the length the whole line needs, even when the buffer
    // cuts it short.
    const auto print = [&](char* out, std::size_t size) {
        return std::snprintf(
            out, size,
            "%" PRIu32 "\n%" PRId64 "\n%s\n%" PRId32 "\n%" PRId32 "\n%" PRId32 "\n%" PRId32
            "\n%" PRId32 "\n%" PRId32 "\n%" PRId32 "\n%" PRId32
            "\n%s\n"
            "%s\n%" PRId32 "\n%s\n%s\n%s\n%" PRId32 "\n%" PRId32 "\n%" PRId32 "\n",
            line.filetime, line.filesize, extension.c_str(), line.width, line.height, line.duration,
            line.bitrate, line.colordepth, line.bitspersample, line.samplefreq, line.audiochannels,
            protection.c_str(), dlnaprofile.c_str(), line.track, date.c_str(), albumartist.c_str(),
            composer.c_str(), line.orientation, line.thumbnail, line.readers);
    };
    std::array<char, kStoredMetadataLineBufferSize> buffer{};
    const int length = print(buffer.data(), buffer.size());
    if (length < 0)
        return {};
    // Strictly less, because the closing zero needs a byte as well: a buffer of 8 holds 7
    // characters, and a length of 8 means the line was cut.
    if (static_cast<std::size_t>(length) < buffer.size())
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    // A line cut short would no longer read back (its last fields missing, the
    // last one without its line feed), and the row would lose every value:
    // a longer line is written whole.
    std::string whole(static_cast<std::size_t>(length) + 1, '\0');
    print(whole.data(), whole.size());
    // Drops the byte that was added for snprintf's closing zero.
    whole.resize(static_cast<std::size_t>(length));
    return whole;
}

std::optional<StoredMetadataLine> ParseStoredMetadataLine(std::string_view text) {
    std::array<std::string_view, kStoredMetadataFields> fields;
    std::size_t count = 0;
    // Each field must end in a line feed, so a text broken off within a field is refused. Fields
    // beyond the known ones are counted but not kept, which lets a longer line still be read.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        if (count < fields.size())
            fields[count] = text.substr(0, end);
        ++count;
        text.remove_prefix(end + 1);
    }
    if (count < kStoredMetadataFirstFields)
        return std::nullopt;

    StoredMetadataLine line;
    line.fields = std::min(count, kStoredMetadataFields);
    line.extension = std::string(fields[kExtensionField]);
    line.protection = std::string(fields[kProtectionField]);
    // One bad number refuses the whole line, together with what was already read into it.
    const bool ok = ParseNumber(fields[kFileTimeField], line.filetime) &&
                    ParseNumber(fields[kFileSizeField], line.filesize) &&
                    ParseNumber(fields[kWidthField], line.width) &&
                    ParseNumber(fields[kHeightField], line.height) &&
                    ParseNumber(fields[kDurationField], line.duration) &&
                    ParseNumber(fields[kBitRateField], line.bitrate) &&
                    ParseNumber(fields[kColorDepthField], line.colordepth) &&
                    ParseNumber(fields[kBitsPerSampleField], line.bitspersample) &&
                    ParseNumber(fields[kSampleFreqField], line.samplefreq) &&
                    ParseNumber(fields[kAudioChannelsField], line.audiochannels);
    if (!ok)
        return std::nullopt;
    // The later fields, as far as the line holds them.
    const auto has = [&](std::size_t index) { return count > index; };
    if (has(kDlnaProfileField))
        line.dlnaprofile = std::string(fields[kDlnaProfileField]);
    if (has(kTrackField) && !ParseNumber(fields[kTrackField], line.track))
        return std::nullopt;
    if (has(kDateField))
        line.date = std::string(fields[kDateField]);
    if (has(kAlbumArtistField))
        line.albumartist = std::string(fields[kAlbumArtistField]);
    if (has(kComposerField))
        line.composer = std::string(fields[kComposerField]);
    if (has(kOrientationField) && !ParseNumber(fields[kOrientationField], line.orientation))
        return std::nullopt;
    if (has(kThumbnailField) && !ParseNumber(fields[kThumbnailField], line.thumbnail))
        return std::nullopt;
    if (has(kReadersField)) {
        if (!ParseNumber(fields[kReadersField], line.readers))
            return std::nullopt;
    } else {
        line.readers = ReadersRevisionOfFields(count);
    }
    return line;
}

StoredMetadataLine ReadStoredMetadataLine(std::string_view text) {
    StoredMetadataLine line;
    // These two start from zero and empty here, whatever a new StoredMetadataLine holds, so that a
    // text without them does not show the type's defaults.
    line.filesize = 0;
    line.extension.clear();
    // Text fields are taken as they stand, even when empty; a numeric field that does not parse
    // keeps its earlier value, and the reading goes on with the next.
    line.fields = ForEachPiece(text, [&](std::size_t index, std::string_view field) {
        switch (index) {
            case kFileTimeField:
                ReadNumber(field, line.filetime);
                break;
            case kFileSizeField:
                ReadNumber(field, line.filesize);
                break;
            case kExtensionField:
                line.extension = std::string(field);
                break;
            case kWidthField:
                ReadNumber(field, line.width);
                break;
            case kHeightField:
                ReadNumber(field, line.height);
                break;
            case kDurationField:
                ReadNumber(field, line.duration);
                break;
            case kBitRateField:
                ReadNumber(field, line.bitrate);
                break;
            case kColorDepthField:
                ReadNumber(field, line.colordepth);
                break;
            case kBitsPerSampleField:
                ReadNumber(field, line.bitspersample);
                break;
            case kSampleFreqField:
                ReadNumber(field, line.samplefreq);
                break;
            case kAudioChannelsField:
                ReadNumber(field, line.audiochannels);
                break;
            case kProtectionField:
                line.protection = std::string(field);
                break;
            case kDlnaProfileField:
                line.dlnaprofile = std::string(field);
                break;
            case kTrackField:
                ReadNumber(field, line.track);
                break;
            case kDateField:
                line.date = std::string(field);
                break;
            case kAlbumArtistField:
                line.albumartist = std::string(field);
                break;
            case kComposerField:
                line.composer = std::string(field);
                break;
            case kOrientationField:
                ReadNumber(field, line.orientation);
                break;
            case kThumbnailField:
                ReadNumber(field, line.thumbnail);
                break;
            case kReadersField:
                ReadNumber(field, line.readers);
                break;
        }
    });
    // True when the text ended before the readers' field. If the field is there but unreadable,
    // the default stays and the revision is not derived from the count.
    if (line.fields <= kReadersField)
        line.readers = ReadersRevisionOfFields(line.fields);
    return line;
}

}  // namespace kivo::catalog
