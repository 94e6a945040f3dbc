#pragma once

#include <cstdint>

namespace kivo::platform {

// Milliseconds of CLOCK_MONOTONIC, in place of the tick count.
uint64_t TickCountMs();

}  // namespace kivo::platform
