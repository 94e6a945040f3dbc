#include "server/library/stored_metadata_line.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace kivo::library {

namespace {

namespace keys = metadata::keys;

// A text field must stay on its own line.
std::string OneLine(std::string text) {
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
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

StoredMetadataLine StoredMetadataLineFrom(const metadata::MediaPropertySet& properties) {
    StoredMetadataLine line;
    line.filetime = static_cast<uint32_t>(properties.GetNumber(keys::kFileTime, 0));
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
    return line;
}

std::string FormatStoredMetadataLine(const StoredMetadataLine& line) {
    const std::string extension = OneLine(line.extension);
    const std::string protection = OneLine(line.protection);
    std::array<char, kStoredMetadataLineBufferSize> buffer{};
    // snprintf never writes past the buffer; the texts are file-name and
    // reader values far below its size, so nothing is cut in practice.
    const int length =
        std::snprintf(buffer.data(), buffer.size(),
                      "%" PRIu32 "\n%" PRId64 "\n%s\n%" PRId32 "\n%" PRId32 "\n%" PRId32
                      "\n%" PRId32 "\n%" PRId32 "\n%" PRId32 "\n%" PRId32 "\n%" PRId32 "\n%s\n",
                      line.filetime, line.filesize, extension.c_str(), line.width, line.height,
                      line.duration, line.bitrate, line.colordepth, line.bitspersample,
                      line.samplefreq, line.audiochannels, protection.c_str());
    if (length < 0)
        return {};
    return std::string(buffer.data(),
                       std::min(static_cast<std::size_t>(length), buffer.size() - 1));
}

std::optional<StoredMetadataLine> ParseStoredMetadataLine(std::string_view text) {
    std::array<std::string_view, 12> fields;
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos || count == fields.size())
            return std::nullopt;
        fields[count++] = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    if (count != fields.size())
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
    return line;
}

}  // namespace kivo::library
