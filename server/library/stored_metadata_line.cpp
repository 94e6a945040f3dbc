/*
 * Turns a file's extracted properties into the text kept for it and reads that text back.
 * StoredMetadataLineFrom fills the struct, FormatStoredMetadataLine prints twenty fields, each
 * ended by a line feed, and ParseStoredMetadataLine splits at the line feeds and reads by
 * position. The print order and the parser's indexes must therefore change together, and a new
 * field belongs at the end, because shorter, older lines are still accepted.
 */
#include "server/library/stored_metadata_line.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "server/catalog/read_again.h"

namespace kivo::library {

namespace {

namespace keys = metadata::keys;

// A text field must stay on its own line.
std::string OneLine(std::string text) {
    // A line feed inside a text would shift every later field by one; "A\nB" becomes "A?B".
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = '?';
    }
    return text;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    // The whole text must be the number: "12x" stops early and fails, as does a value too large
    // for the type. A failed call may still have written out (12 here), so callers drop the line.
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// Catalogs find older lines by their number of fields (read_again.h).
static_assert(kStoredMetadataFields == catalog::kReaderMarkedLineFields);

}  // namespace

int32_t ReadersRevisionOfFields(std::size_t fields) {
    // Tested from the longest line down: 19 fields give 3, 17 or 18 give 2, and 16 or fewer give
    // 1.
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

StoredMetadataLine StoredMetadataLineFrom(const metadata::MediaPropertySet& properties) {
    StoredMetadataLine line;
    // The cast wraps modulo 2^32, so a time held as -1 is stored as 4294967295.
    line.filetime = static_cast<uint32_t>(properties.GetNumber(keys::kFileTime, 0));
    // A fallback of -1 keeps a missing number apart from a real 0.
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
    line.thumbnail = properties.GetNumber(keys::kThumbnail, 0);
    // The readers field is not taken from the properties and keeps the struct's initial value.
    return line;
}

std::string FormatStoredMetadataLine(const StoredMetadataLine& line) {
    const std::string extension = OneLine(line.extension);
    const std::string protection = OneLine(line.protection);
    const std::string dlnaprofile = OneLine(line.dlnaprofile);
    const std::string date = OneLine(line.date);
    const std::string albumartist = OneLine(line.albumartist);
    const std::string composer = OneLine(line.composer);
    // One lambda serves both attempts, so the measured length and the second printing come from
    // the same format and arguments.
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
    // snprintf returns the length needed without the NUL, hence the strict comparison: 100 buffer
    // bytes hold at most 99 characters.
    if (static_cast<std::size_t>(length) < buffer.size())
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    // A line cut short would no longer read back (its last fields missing, the
    // last one without its line feed), and the row would lose every value:
    // a longer line is written whole.
    std::string whole(static_cast<std::size_t>(length) + 1, '\0');
    print(whole.data(), whole.size());
    // Drops the extra byte that held snprintf's NUL.
    whole.resize(static_cast<std::size_t>(length));
    return whole;
}

std::optional<StoredMetadataLine> ParseStoredMetadataLine(std::string_view text) {
    std::array<std::string_view, kStoredMetadataFields> fields;
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Text after the last line feed means a truncated line, and the whole of it is refused.
        if (end == std::string_view::npos)
            return std::nullopt;
        // Fields beyond the known ones are counted but not kept, so a longer line still reads.
        if (count < fields.size())
            fields[count] = text.substr(0, end);
        ++count;
        text.remove_prefix(end + 1);
    }
    if (count < kStoredMetadataFirstFields)
        return std::nullopt;

    StoredMetadataLine line;
    line.extension = std::string(fields[2]);
    line.protection = std::string(fields[11]);
    const bool ok =
        ParseNumber(fields[0], line.filetime) && ParseNumber(fields[1], line.filesize) &&
        ParseNumber(fields[3], line.width) && ParseNumber(fields[4], line.height) &&
        ParseNumber(fields[5], line.duration) && ParseNumber(fields[6], line.bitrate) &&
        ParseNumber(fields[7], line.colordepth) && ParseNumber(fields[8], line.bitspersample) &&
        ParseNumber(fields[9], line.samplefreq) && ParseNumber(fields[10], line.audiochannels);
    if (!ok)
        return std::nullopt;
    // The later fields, as far as the line holds them.
    const auto has = [&](std::size_t index) { return count > index; };
    if (has(12))
        line.dlnaprofile = std::string(fields[12]);
    // An absent field leaves the struct's initial value, but one that is present and not a number
    // rejects the whole line.
    if (has(13) && !ParseNumber(fields[13], line.track))
        return std::nullopt;
    if (has(14))
        line.date = std::string(fields[14]);
    if (has(15))
        line.albumartist = std::string(fields[15]);
    if (has(16))
        line.composer = std::string(fields[16]);
    if (has(17) && !ParseNumber(fields[17], line.orientation))
        return std::nullopt;
    if (has(18) && !ParseNumber(fields[18], line.thumbnail))
        return std::nullopt;
    if (has(19)) {
        if (!ParseNumber(fields[19], line.readers))
            return std::nullopt;
    } else {
        // With 18 fields, for example, orientation is read, thumbnail keeps its initial value and
        // readers becomes 2.
        line.readers = ReadersRevisionOfFields(count);
    }
    return line;
}

}  // namespace kivo::library
