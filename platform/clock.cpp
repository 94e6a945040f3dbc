/*
 * Uses a clock that setting the system time never moves, cutting to whole milliseconds.
 */
#include "platform/clock.h"

#include <ctime>

namespace kivo::platform {

uint64_t TickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace kivo::platform
