#include "server/metadata/mp3_reader.h"

#include <id3/field.h>
#include <id3/tag.h>
#include <id3/writers.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <vector>

#include "server/metadata/cached_file.h"
#include "server/metadata/dlna_profile.h"
#include "server/metadata/id3v24_tag.h"
#include "server/metadata/reader_file.h"

namespace kivo::metadata {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t min = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, min = 0x80, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, min = 0x800, c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, min = 0x10000, c = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + length > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Tag texts end at their first NUL (a frame may hold several NUL-separated
// strings; the first one is the text).
std::string Latin1Text(const char* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
        AppendUtf8(out, static_cast<unsigned char>(text[i]));
    }
    return out;
}

std::string Utf16Text(const std::vector<uint16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// Well-formed UTF-8 up to the first NUL; anything else becomes U+FFFD.
std::string Utf8Text(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = Utf8SequenceLength(bytes, i);
        if (length == 0) {
            AppendUtf8(out, kReplacementCharacter);
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

// id3lib keeps UTF-16 text (after its byte-order mark is dealt with) as
// big-endian bytes.
std::vector<uint16_t> BigEndianUnits(const unsigned char* bytes, std::size_t length) {
    std::vector<uint16_t> units;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        units.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
    }
    return units;
}

// id3lib offers no accessor for UTF-16BE and UTF-8 fields; it keeps their
// bytes as read and renders them as byte-order-marked 16-bit units, so the
// bytes come back from the rendering (an odd last byte is not rendered).
std::vector<uint16_t> RenderedUnits(const ID3_Field& field) {
    std::ostringstream rendered;
    ID3_OStreamWriter writer(rendered);
    field.Render(writer);
    const std::string s = rendered.str();
    std::vector<uint16_t> units;
    if (s.size() < 2) {
        return units;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    const auto b1 = static_cast<unsigned char>(s[1]);
    const bool littleEndian = b0 == 0xFF && b1 == 0xFE;
    const bool hasMark = littleEndian || (b0 == 0xFE && b1 == 0xFF);
    for (std::size_t i = hasMark ? 2 : 0; i + 1 < s.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(s[littleEndian ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(s[littleEndian ? i + 1 : i]);
        units.push_back(static_cast<uint16_t>((hi << 8) | lo));
    }
    return units;
}

// The text of a field as UTF-8, whatever its ID3v2 encoding.
std::string FieldText(const ID3_Field& field) {
    switch (field.GetEncoding()) {
        case ID3TE_ISO8859_1: {
            const char* text = field.GetRawText();
            return text == nullptr ? std::string() : Latin1Text(text, field.Size());
        }
        case ID3TE_UTF16: {
            const auto* text = reinterpret_cast<const unsigned char*>(field.GetRawUnicodeText());
            return text == nullptr ? std::string() : Utf16Text(BigEndianUnits(text, field.Size()));
        }
        case ID3TE_UTF16BE:
            return Utf16Text(RenderedUnits(field));
        case ID3TE_UTF8: {
            std::string bytes;
            for (const uint16_t unit : RenderedUnits(field)) {
                bytes.push_back(static_cast<char>(unit >> 8));
                bytes.push_back(static_cast<char>(unit & 0xFF));
            }
            return Utf8Text(bytes);
        }
        default:
            return {};
    }
}

// The text of an ID3v2.4 frame payload (encoding byte, then the text).
std::string PayloadText(std::string_view payload) {
    if (payload.empty()) {
        return {};
    }
    const auto encoding = static_cast<unsigned char>(payload[0]);
    const std::string_view text = payload.substr(1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    switch (encoding) {
        case ID3TE_ISO8859_1:
            return Latin1Text(text.data(), text.size());
        case ID3TE_UTF16: {
            if (text.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
                std::vector<uint16_t> units;
                for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
                    units.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
                }
                return Utf16Text(units);
            }
            const bool marked = text.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
            return Utf16Text(
                BigEndianUnits(bytes + (marked ? 2 : 0), text.size() - (marked ? 2 : 0)));
        }
        case ID3TE_UTF16BE:
            return Utf16Text(BigEndianUnits(bytes, text.size()));
        case ID3TE_UTF8:
            return Utf8Text(text);
        default:
            return {};
    }
}

// A frame counts as found when it exists and has a text field, even an
// empty one; the fallback frame is then not consulted. A frame of a leading
// ID3v2.4 tag comes first, as id3lib would have put the v2 frames first.
bool AddFrameText(MediaPropertySet& set, const char* key, const ID3_Tag& tag, ID3_FrameID id,
                  const std::map<std::string, std::string>& v24Frames, const char* v24Id) {
    if (const auto it = v24Frames.find(v24Id); it != v24Frames.end()) {
        set.AddText(key, TruncateUtf8(PayloadText(it->second), kMaxTagTextCharacters));
        return true;
    }
    const ID3_Frame* frame = tag.Find(id);
    if (frame == nullptr) {
        return false;
    }
    const ID3_Field* field = frame->GetField(ID3FN_TEXT);
    if (field == nullptr) {
        return false;
    }
    set.AddText(key, TruncateUtf8(FieldText(*field), kMaxTagTextCharacters));
    return true;
}

}  // namespace

std::string TruncateUtf8(std::string_view utf8, std::size_t maxCharacters) {
    std::size_t end = 0;
    for (std::size_t count = 0; count < maxCharacters && end < utf8.size(); ++count) {
        const std::size_t length = Utf8SequenceLength(utf8, end);
        end += length == 0 ? 1 : length;
    }
    return std::string(utf8.substr(0, end));
}

void ReadMp3Metadata(MediaPropertySet& set, std::string_view catalogPath) {
    const auto path8 = detail::RegularFileForm(catalogPath);
    if (!path8) {
        return;
    }
    detail::CachedFile file(*path8);
    ID3_Tag tag;
    detail::LinkTag(tag, file);
    const Mp3_Headerinfo* header = tag.GetMp3HeaderInfo();
    const auto v24 = detail::ReadId3v24TextFrames(file);

    if (!AddFrameText(set, keys::kAlbum, tag, ID3FID_ALBUM, v24, "TALB")) {
        AddFrameText(set, keys::kAlbum, tag, ID3FID_ORIGALBUM, v24, "TOAL");
    }
    AddFrameText(set, keys::kSongTitle, tag, ID3FID_TITLE, v24, "TIT2");
    if (!AddFrameText(set, keys::kArtist, tag, ID3FID_LEADARTIST, v24, "TPE1")) {
        AddFrameText(set, keys::kArtist, tag, ID3FID_ORIGARTIST, v24, "TOPE");
    }

    if (header != nullptr) {
        set.AddNumber(keys::kBitRate, static_cast<int32_t>(header->bitrate));
        set.AddNumber(keys::kDuration, static_cast<int32_t>(header->time));
        set.AddNumber(keys::kSampleFreq, static_cast<int32_t>(header->frequency));
        switch (header->channelmode) {
            case MP3CHANNELMODE_STEREO:
            case MP3CHANNELMODE_JOINT_STEREO:
            case MP3CHANNELMODE_DUAL_CHANNEL:
                set.AddNumber(keys::kAudioChannels, 2);
                break;
            case MP3CHANNELMODE_SINGLE_CHANNEL:
                set.AddNumber(keys::kAudioChannels, 1);
                break;
            default:
                break;
        }
        DlnaStreamValues stream;
        stream.container = MediaContainer::kMp3;
        stream.audio = AudioCodec::kMp3;
        stream.sampleRate = static_cast<int32_t>(header->frequency);
        stream.channels = set.GetNumber(keys::kAudioChannels, -1);
        stream.audioBitrate = static_cast<int32_t>(header->bitrate);
        if (std::string profile = DlnaProfileName(stream); !profile.empty()) {
            set.AddText(keys::kDlnaProfile, profile);
        }
    }
}

}  // namespace kivo::metadata
