#include "platform/date_text.h"

#include <cstdio>

namespace kivo::platform {

std::string IsoDateText(std::time_t utc) {
    std::tm tm{};
    if (gmtime_r(&utc, &tm) == nullptr)
        return "Invalid DateTime";
    // The date type the server's texts were made from spans the years 100 to
    // 9999; outside them there is no date to show.
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 100 || year > 9999)
        return "Invalid DateTime";
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace kivo::platform
