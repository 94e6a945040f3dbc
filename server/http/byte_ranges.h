#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/net/http_packet.h"

// Reading a request's Range field against a file of known size (RFC 7233).
//
// Thread-safety: pure functions of their arguments; any thread.
namespace kivo::http {

// The most ranges one request may ask for; a longer list is ignored (the whole
// file is sent), as RFC 7233 allows for a set of many ranges.
inline constexpr size_t kMaxRangesPerRequest = 16;

// One range of the file: first byte and number of bytes (at least 1).
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeMode : int { kWholeFile = 0, kOneRange = 1, kSeveralRanges = 2 };

struct RangeRequest {
    RangeMode mode = RangeMode::kWholeFile;
    // In request order; for the whole file one range of all its bytes (none
    // for an empty file); empty when unsatisfiable.
    std::vector<ByteRange> ranges;
    bool satisfiable = true;  // false: answer 416
};

// Reads the value of a Range field for a file of `fileSize` bytes:
// "bytes=" (the unit in any case) and a comma-separated list of "S-E" (cut at
// the end of the file), "S-" and "-L" (the last L bytes). Numbers too large for
// 64 bits mean "beyond any file". A piece that starts at or beyond the end, or
// asks for the last 0 bytes, is unsatisfiable and left out; when none is left
// the request is unsatisfiable. A value that does not follow this form (other
// unit, no "=", text where a number belongs, a last position before the first,
// more than kMaxRangesPerRequest pieces) is ignored: the whole file.
RangeRequest ParseRangeValue(std::string_view value, int64_t fileSize);

// The request's Range field (name in any case) read as above; no field: the
// whole file.
RangeRequest ParseRange(const net::HttpPacket& request, int64_t fileSize);

// The number of bytes of all ranges together; nothing if the sum does not fit
// in 64 bits.
std::optional<uint64_t> TotalLength(const std::vector<ByteRange>& ranges);

}  // namespace kivo::http
