#pragma once

#include <ctime>
#include <string>

namespace kivo::platform {

// "YYYY-MM-DD HH:MM:SS" of a UTC time, or "Invalid DateTime" when the time
// cannot be formed as a calendar date of the years 100 to 9999.
std::string IsoDateText(std::time_t utc);

}  // namespace kivo::platform
