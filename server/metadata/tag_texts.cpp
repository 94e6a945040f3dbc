/*
 * Cleans and parses raw tag texts before they are stored. Text is decoded sequence by sequence:
 * one strict UTF-8 check serves both the replacement of bad bytes and the cut to a number of
 * characters, so both agree on what a character is. Dates and track numbers are read from the
 * leading digits, after spaces are skipped, and unusable input gives an empty text or -1 instead
 * of an error.
 */
#include "server/metadata/tag_texts.h"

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
    // Each continuation byte adds six bits: E2 82 AC starts with c = 0x02, becomes 0x82 and ends
    // as 0x20AC.
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below the minimum 0x800), values beyond
    // Unicode and UTF-16 surrogates.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool IsDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

// Expects digits only and does not check for overflow; the callers pass at most five, so the value
// stays within 99999.
int Number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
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

std::string ValidUtf8(std::string_view bytes) {
    // Without a NUL, find gives npos and substr keeps the whole text.
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = Utf8SequenceLength(bytes, i);
        if (length == 0) {
            AppendUtf8(out, kReplacementCharacter);
            // Only one byte is passed over, so a valid character right behind a bad byte is kept.
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string TagText(std::string_view utf8) {
    // Cleaning comes first, so each replacement character counts towards the limit and the cut
    // falls between whole characters.
    return TruncateUtf8(ValidUtf8(utf8), kMaxTagTextCharacters);
}

std::string TagDate(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    // The year 0000 is refused like a missing one.
    if (text.size() < 4 || !IsDigits(text.substr(0, 4)) || Number(text.substr(0, 4)) == 0) {
        return {};
    }
    std::string date(text.substr(0, 4));
    // Month and day only when they are there and plausible; "-01" otherwise.
    const auto part = [&](std::size_t at, int max) -> std::string {
        if (text.size() >= at + 3 && (text[at] == '-' || text[at] == ':') &&
            IsDigits(text.substr(at + 1, 2))) {
            const int value = Number(text.substr(at + 1, 2));
            if (value >= 1 && value <= max) {
                return std::string(text.substr(at + 1, 2));
            }
        }
        return {};
    };
    // In "1971-05-12" the month's separator is at 4 and the day's at 7. A day is used only behind
    // a valid month: "1971-13-05" gives "1971-01-01", not the fifth of January.
    const std::string month = part(4, 12);
    const std::string day = month.empty() ? std::string() : part(7, 31);
    date += "-" + (month.empty() ? std::string("01") : month);
    date += "-" + (day.empty() ? std::string("01") : day);
    return date;
}

int32_t TrackNumber(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // "7/12" stops at the slash and gives 7. Leading zeros count as digits, so "000007" is
    // refused.
    if (digits == 0 || digits > 5) {
        return -1;
    }
    const int value = Number(text.substr(0, digits));
    return value >= 1 ? value : -1;
}

}  // namespace kivo::metadata
