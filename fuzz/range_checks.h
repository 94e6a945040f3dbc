#pragma once

#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "server/http/byte_ranges.h"

// What every range request handed to the streaming code must be, whatever
// the client sent: ranges inside the file, a bounded list, a known total.
namespace kivo::fuzz {

inline void CheckRangeRequest(const http::RangeRequest& request, int64_t fileSize) {
    using http::RangeMode;
    KIVO_FUZZ_CHECK(request.ranges.size() <= http::kMaxRangesPerRequest);
    for (const http::ByteRange& range : request.ranges) {
        KIVO_FUZZ_CHECK(range.start >= 0 && range.length >= 1);
        KIVO_FUZZ_CHECK(range.start < fileSize && range.length <= fileSize - range.start);
    }
    // The sum of at most 16 ranges of files below 2^59 bytes always fits;
    // beyond that the caller is told it does not.
    if (fileSize < (int64_t{1} << 59)) {
        KIVO_FUZZ_CHECK(http::TotalLength(request.ranges).has_value());
    }
    if (!request.satisfiable) {
        KIVO_FUZZ_CHECK(request.ranges.empty() && request.mode != RangeMode::kWholeFile);
    }
    if (request.mode == RangeMode::kWholeFile) {
        KIVO_FUZZ_CHECK(request.satisfiable);
        KIVO_FUZZ_CHECK(request.ranges.size() == (fileSize > 0 ? 1u : 0u));
    }
    if (request.mode == RangeMode::kOneRange) {
        KIVO_FUZZ_CHECK(request.ranges.size() <= 1);
    }
}

// File sizes at the edges the range arithmetic meets.
inline constexpr int64_t kFileSizes[] = {0, 1, 1000, int64_t{1} << 40, INT64_MAX};

}  // namespace kivo::fuzz
