/*
 * Checks that IsoDateText renders a time_t as UTC calendar text and gives "Invalid DateTime"
 * outside the years 100 to 9999.
 */
#include "platform/date_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivo::platform {
namespace {

TEST(IsoDateTextTest, FormsUtcCalendarTimes) {
    struct Case {
        std::time_t utc;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {951782400, "2000-02-29 00:00:00"},
        {1700000000, "2023-11-14 22:13:20"},
        {-1, "1969-12-31 23:59:59"},
        {253402300799, "9999-12-31 23:59:59"},
        {253402300800, "Invalid DateTime"},  // year 10000
        {-59011459200, "0100-01-01 00:00:00"},
        {-59011459201, "Invalid DateTime"},  // year 99
        {std::numeric_limits<std::time_t>::max(), "Invalid DateTime"},
        {std::numeric_limits<std::time_t>::min(), "Invalid DateTime"},
    };
    // Both year limits are tried one second apart: 253402300799 is the last second of 9999, and
    // 253402300800 is refused.
    for (const auto& c : cases)
        EXPECT_EQ(IsoDateText(c.utc), c.text) << c.utc;
}

}  // namespace
}  // namespace kivo::platform
