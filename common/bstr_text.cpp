/*
 * Converts text between UTF-8, UTF-16 and a form with one byte per character. DecodeUtf8 walks its
 * input through DecodeOne, which judges one sequence at a time and reports how far to advance.
 * EncodeUtf8 goes the other way, joining surrogate pairs before it writes bytes. WidenBytes and
 * NarrowCharacters copy values one for one and do not interpret them as UTF-8.
 */
#include "common/bstr_text.h"

#include <cstdint>

namespace kivo::common {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the sequence starting at text[pos]. Returns the code point and the
// number of bytes it took, or (-1, 1) when the byte at pos starts no valid
// sequence.
std::pair<int32_t, std::size_t> DecodeOne(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    int32_t minimum = 0;
    int32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        value = lead & 0x07;
    } else {
        return {-1, 1};
    }
    // The caller keeps pos below text.size(), so the subtraction cannot wrap, and this check keeps
    // the loop below inside the input.
    if (text.size() - pos < length)
        return {-1, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!IsContinuation(byte))
            return {-1, 1};
        // Each continuation byte adds six bits: for E2 82 AC the value goes from 0x02 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0, ED A0 80 gives 0xD800 and F4
    // 90 80 80 gives 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {-1, 1};
    }
    return {value, length};
}

}  // namespace

std::u16string DecodeUtf8(std::string_view utf8, std::size_t maxUnits) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < utf8.size() && out.size() < maxUnits) {
        auto [value, length] = DecodeOne(utf8, pos);
        // The length is 1 even for a malformed byte, so the loop always moves forward.
        pos += length;
        if (value < 0) {
            out.push_back(kReplacement);
        } else if (value < 0x10000) {
            out.push_back(static_cast<char16_t>(value));
        } else {
            // Ends the output here rather than skipping the character, so the result stays a
            // prefix of the whole text.
            if (maxUnits - out.size() < 2)
                break;
            value -= 0x10000;
            // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give D83D and its
            // lower ten give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        }
    }
    return out;
}

std::string EncodeUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t value = text[i];
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The reverse of the split in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            value = 0x10000 + ((value - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            value = kReplacement;
        }
        if (value < 0x80) {
            out.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (value >> 6)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else if (value < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (value >> 12)));
            out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (value >> 18)));
            out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
    }
    return out;
}

std::u16string WidenBytes(std::string_view bytes, std::size_t maxCharacters) {
    std::u16string out;
    const std::size_t count = bytes.size() < maxCharacters ? bytes.size() : maxCharacters;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Where char is signed, byte C3 would widen to FFC3 without the step through unsigned
        // char.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i])));
    }
    return out;
}

std::string NarrowCharacters(std::u16string_view text, std::size_t maxBytes) {
    std::string out;
    for (char16_t c : text) {
        if (c > 0xFF || out.size() >= maxBytes)
            break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace kivo::common
