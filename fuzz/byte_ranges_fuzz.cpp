// Any text as the value of a Range field, against files of several sizes.

#include "fuzz/fuzz_target.h"
#include "fuzz/range_checks.h"
#include "server/http/byte_ranges.h"

KIVO_FUZZ_TARGET(byte_ranges) {
    for (int64_t fileSize : kivo::fuzz::kFileSizes) {
        kivo::fuzz::CheckRangeRequest(
            kivo::http::ParseRangeValue(kivo::fuzz::Text(data, size), fileSize), fileSize);
    }
}
