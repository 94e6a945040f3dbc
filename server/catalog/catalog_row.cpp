/*
 * Turns catalog times into their UTC date text and back by plain integer arithmetic, without the C
 * library's time zone functions. Formatting splits a time into whole days and the rest of the day
 * and converts the days to a calendar date. Parsing goes the other way: small readers walk one
 * position through the text, each field is range-checked, and only then are the days counted.
 * Nothing is shared between calls, so the functions can run on any thread. Failure is reported by
 * an empty text or by nullopt.
 */
#include <cstdio>
#include <string>

#include "server/catalog/catalog_row.h"

namespace kivo::catalog {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
    y -= m <= 2;
    // Integer division rounds toward zero, so a negative year is shifted by 399 first to round
    // down; yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil CivilFromDays(int64_t z) {
    z += 719468;
    // Shifted for the same reason as in DaysFromCivil: days before the first era must round down,
    // or doe would turn negative and wrap as unsigned.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// The month must be 1 to 12, as it indexes the table unchecked; ParseCatalogTime tests the month
// first.
constexpr unsigned DaysInMonth(int64_t year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads minDigits to maxDigits decimal digits at text[pos]; advances pos.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t minDigits,
                std::size_t maxDigits, unsigned& value) {
    // Stopping at maxDigits leaves a surplus digit for the next reader, which then refuses it:
    // "2020-011" fails at the second "1", where "-" is expected. The position stays advanced on
    // failure too, so callers give up rather than try again.
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    return pos - start >= minDigits;
}

bool ReadChar(std::string_view text, std::size_t& pos, char expected) {
    if (pos < text.size() && text[pos] == expected) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

std::string FormatCatalogDate(std::time_t utc, int32_t nanoseconds) {
    int64_t seconds = static_cast<int64_t>(utc);
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a step back. For -1 the days are 0
    // and the rest -1, which become day -1 and 86399, that is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Civil date = CivilFromDays(days);
    // The text form has exactly four year digits, and ParseCatalogTime could not read back any
    // other number of them.
    if (date.year < 1 || date.year > 9999) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    // Padding to nine digits keeps the value: 5000000 is written as ".005000000". A fraction
    // outside the range is left out, and the whole seconds are still written.
    if (nanoseconds > 0 && nanoseconds < 1000000000) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%09d", nanoseconds);
        return std::string(text) + fraction;
    }
    return text;
}

std::optional<std::time_t> ParseCatalogDate(std::string_view text) {
    auto time = ParseCatalogTime(text);
    if (!time) {
        return std::nullopt;
    }
    return time->seconds;
}

std::optional<CatalogTime> ParseCatalogTime(std::string_view text) {
    std::size_t pos = 0;
    unsigned first = 0;
    unsigned second = 0;
    unsigned third = 0;
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (!ReadNumber(text, pos, 1, 4, first)) {
        return std::nullopt;
    }
    // The number of leading digits picks the form: four mean the year comes first, one or two the
    // month, and three match no form.
    if (pos == 4) {  // YYYY-MM-DD
        if (!ReadChar(text, pos, '-') || !ReadNumber(text, pos, 2, 2, second) ||
            !ReadChar(text, pos, '-') || !ReadNumber(text, pos, 2, 2, third)) {
            return std::nullopt;
        }
        year = first;
        month = second;
        day = third;
    } else if (pos <= 2) {  // MM-DD-YYYY or M/D/YYYY
        // Whichever separator comes first must come again, so "1/2/2020" is read and "1/2-2020" is
        // refused.
        char separator = pos < text.size() ? text[pos] : '\0';
        if ((separator != '-' && separator != '/') || !ReadChar(text, pos, separator) ||
            !ReadNumber(text, pos, 1, 2, second) || !ReadChar(text, pos, separator) ||
            !ReadNumber(text, pos, 4, 4, third)) {
            return std::nullopt;
        }
        month = first;
        day = second;
        year = third;
    } else {
        return std::nullopt;
    }
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second_ = 0;
    unsigned nanoseconds = 0;
    if (pos < text.size()) {
        if (!ReadChar(text, pos, ' ') || !ReadNumber(text, pos, 1, 2, hour) ||
            !ReadChar(text, pos, ':') || !ReadNumber(text, pos, 2, 2, minute)) {
            return std::nullopt;
        }
        const bool withSeconds = pos < text.size();
        if (withSeconds && (!ReadChar(text, pos, ':') || !ReadNumber(text, pos, 2, 2, second_))) {
            return std::nullopt;
        }
        // A fraction of a second, as folder times keep the file system's
        // full resolution: up to nine digits, only after the seconds.
        if (withSeconds && ReadChar(text, pos, '.')) {
            const std::size_t start = pos;
            if (!ReadNumber(text, pos, 1, 9, nanoseconds)) {
                return std::nullopt;
            }
            // Scales the digits to nanoseconds by their number: ".5" is multiplied by ten eight
            // times and gives 500000000, ".05" seven times and gives 50000000.
            for (std::size_t digits = pos - start; digits < 9; ++digits) {
                nanoseconds *= 10;
            }
        }
        if (pos != text.size()) {
            return std::nullopt;
        }
    }
    // The order counts: the month is known to be 1 to 12 before DaysInMonth uses it as an index. A
    // leap second (":60") is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second_ > 59) {
        return std::nullopt;
    }
    int64_t days = DaysFromCivil(year, month, day);
    return CatalogTime{static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second_),
                       static_cast<int32_t>(nanoseconds)};
}

}  // namespace kivo::catalog
