/*
 * Converts text between UTF-16 and two byte forms, UTF-8 and one byte per character. DecodeUtf8
 * lets ForEachUtf8Character walk the bytes and appends from its callbacks, while EncodeUtf8 pairs
 * surrogates itself and hands whole code points to AppendUtf8. The byte-per-character functions
 * copy values without interpreting sequences.
 */
#include "common/bstr_text.h"

#include <cstdint>

#include "common/utf8.h"

namespace kivo::common {

namespace {

bool IsLeadSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsTrailSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::u16string DecodeUtf8(std::string_view utf8, std::size_t maxUnits) {
    std::u16string out;
    // A character whose surrogate pair does not fit is left out whole, and
    // decoding stops there.
    const auto push = [&](char32_t codePoint) {
        // The subtraction cannot wrap, because this check keeps out.size() at or below maxUnits.
        if (maxUnits - out.size() < (codePoint < 0x10000 ? 1u : 2u))
            return false;
        if (codePoint < 0x10000) {
            out.push_back(static_cast<char16_t>(codePoint));
        } else {
            // U+1F600 less 0x10000 is 0xF600: its high bits 0x3D give D83D, its low ten bits 0x200
            // give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        }
        return true;
    };
    // A false from push ends the walk, so a full result stops the decoding.
    ForEachUtf8Character(
        utf8, IllFormedParts::kEachByte,
        [&](char32_t codePoint, std::string_view) { return push(codePoint); },
        [&](std::string_view) { return push(kReplacementCharacter); });
    return out;
}

std::string EncodeUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t value = text[i];
        if (IsLeadSurrogate(value) && i + 1 < text.size() && IsTrailSurrogate(text[i + 1])) {
            value = 0x10000 + ((value - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The trail surrogate is already used; without this step it would be read again as a
            // lone one.
            ++i;
        } else if (IsLeadSurrogate(value) || IsTrailSurrogate(value)) {
            // AppendUtf8 takes no surrogates, so a lone one must be replaced first.
            value = kReplacementCharacter;
        }
        AppendUtf8(out, value);
    }
    return out;
}

std::u16string WidenBytes(std::string_view bytes, std::size_t maxCharacters) {
    std::u16string out;
    const std::size_t count = bytes.size() < maxCharacters ? bytes.size() : maxCharacters;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Without the unsigned step, a signed char holding C3 would widen to U+FFC3 instead of
        // U+00C3.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i])));
    }
    return out;
}

std::string NarrowCharacters(std::u16string_view text, std::size_t maxBytes) {
    std::string out;
    for (char16_t c : text) {
        // Stopping rather than skipping keeps the result an unbroken prefix of the text.
        if (c > 0xFF || out.size() >= maxBytes)
            break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace kivo::common
