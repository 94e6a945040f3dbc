/*
 * Turns raw tag bytes into the stored forms of text, date and track number. TagText cuts what
 * ValidUtf8 has repaired, so each replacement character counts towards the limit. TagDate and
 * TrackNumber skip leading spaces and share the digit helpers.
 */
#include "server/metadata/tag_texts.h"

#include "common/utf8.h"

namespace kivo::metadata {

namespace {

bool IsDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

// Takes digits only, and few of them: nothing here stops an overflow. Callers pass at most five.
int Number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
    return common::ReplaceIllFormedUtf8(bytes.substr(0, bytes.find('\0')));
}

std::string TagText(std::string_view utf8) {
    return std::string(common::CutToUtf8Characters(ValidUtf8(utf8), kMaxTagTextCharacters));
}

std::string TagDate(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    if (text.size() < 4 || !IsDigits(text.substr(0, 4)) || Number(text.substr(0, 4)) == 0) {
        return {};
    }
    // The year alone decides success. "2004:13:05" gives "2004-01-01": month 13 is refused, so the
    // day is not read either.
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
    // Five digits keep Number far inside int. "7/12" stops at the slash and gives 7; "0" and
    // "123456" give -1.
    if (digits == 0 || digits > 5) {
        return -1;
    }
    const int value = Number(text.substr(0, digits));
    return value >= 1 ? value : -1;
}

}  // namespace kivo::metadata
