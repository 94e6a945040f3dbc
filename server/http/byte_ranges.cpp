/*
 * Turns the text of a Range field into byte ranges cut to the file's size. ParseRange finds the
 * field and hands its value to ParseRangeValue, which walks the comma-separated pieces and reads
 * their numbers with ReadNumber. A malformed value falls back to WholeFile at once, discarding
 * ranges already collected, while a well-formed piece outside the file is merely left out.
 * TotalLength then sums a finished list.
 */
#include "server/http/byte_ranges.h"

#include <limits>

#include "server/net/text_codec.h"

namespace kivo::http {
namespace {

constexpr int64_t kBeyondAnyFile = std::numeric_limits<int64_t>::max();

// A byte position or length: one or more digits and nothing else. A number
// beyond 64 bits saturates: no file reaches it.
std::optional<int64_t> ReadNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        int digit = c - '0';
        // Tests for overflow before multiplying. With 922337203685477580 read so far, a 7 still
        // fits and gives exactly 2^63-1, while an 8 saturates. A saturated value stays there for
        // further digits, yet the loop goes on so that a later non-digit still rejects the text.
        if (value > (kBeyondAnyFile - digit) / 10) {
            value = kBeyondAnyFile;
        } else if (value != kBeyondAnyFile) {
            value = value * 10 + digit;
        }
    }
    return value;
}

RangeRequest WholeFile(int64_t fileSize) {
    RangeRequest whole;
    if (fileSize > 0) {
        whole.ranges.push_back(ByteRange{0, fileSize});
    }
    return whole;
}

}  // namespace

RangeRequest ParseRangeValue(std::string_view value, int64_t fileSize) {
    size_t equals = value.find('=');
    if (equals == std::string_view::npos ||
        !net::NetEqualsIgnoreCase(net::NetTrimBlanks(value.substr(0, equals)), "bytes")) {
        return WholeFile(fileSize);
    }
    std::string_view list = value.substr(equals + 1);
    RangeRequest result;
    size_t pieces = 0;
    while (true) {
        size_t comma = list.find(',');
        std::string_view piece = net::NetTrimBlanks(list.substr(0, comma));
        // Empty list elements are allowed by the list syntax and skipped.
        if (!piece.empty()) {
            // Counts each non-empty piece, including those later dropped as unsatisfiable, so the
            // 17th ends the parse whatever the others held.
            if (++pieces > kMaxRangesPerRequest) {
                return WholeFile(fileSize);
            }
            size_t dash = piece.find('-');
            if (dash == std::string_view::npos) {
                return WholeFile(fileSize);
            }
            std::string_view firstText = net::NetTrimBlanks(piece.substr(0, dash));
            std::string_view lastText = net::NetTrimBlanks(piece.substr(dash + 1));
            ByteRange range;
            if (firstText.empty()) {
                // The last L bytes.
                std::optional<int64_t> suffix = ReadNumber(lastText);
                if (!suffix) {
                    return WholeFile(fileSize);
                }
                // For a file of 1000 bytes, "-200" gives start 800 and length 200, "-5000" is cut
                // to the whole file, and "-0" gives length 0, which is dropped below.
                range.length = std::min(*suffix, fileSize);
                range.start = fileSize - range.length;
            } else {
                std::optional<int64_t> first = ReadNumber(firstText);
                std::optional<int64_t> last;
                if (!first) {
                    return WholeFile(fileSize);
                }
                if (!lastText.empty()) {
                    last = ReadNumber(lastText);
                    // Compares the positions as sent, before cutting to the file, so "5000-4000"
                    // is malformed rather than unsatisfiable.
                    if (!last || *last < *first) {
                        return WholeFile(fileSize);
                    }
                }
                range.start = *first;
                if (*first < fileSize) {
                    // Both are below 2^63 and last >= first: no overflow.
                    int64_t end = last ? std::min(*last, fileSize - 1) : fileSize - 1;
                    // Both ends are inclusive, hence the + 1: "900-2000" of 1000 bytes ends at 999
                    // and has length 100. A start at or past the end skips this and keeps length
                    // 0.
                    range.length = end - *first + 1;
                }
            }
            if (range.length > 0) {
                result.ranges.push_back(range);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    if (pieces == 0) {
        return WholeFile(fileSize);
    }
    // The mode follows the pieces asked for, not the ranges left: "0-9,5000-" on 1000 bytes is
    // kSeveralRanges with a single range.
    result.mode = pieces > 1 ? RangeMode::kSeveralRanges : RangeMode::kOneRange;
    result.satisfiable = !result.ranges.empty();
    return result;
}

RangeRequest ParseRange(const net::HttpPacket& request, int64_t fileSize) {
    const std::string* field = request.GetField("Range");
    if (field == nullptr) {
        return WholeFile(fileSize);
    }
    return ParseRangeValue(*field, fileSize);
}

std::optional<uint64_t> TotalLength(const std::vector<ByteRange>& ranges) {
    uint64_t total = 0;
    for (const ByteRange& range : ranges) {
        uint64_t length = static_cast<uint64_t>(range.length);
        // Compares against the room left, since the unsigned sum itself would wrap around
        // unnoticed.
        if (total > std::numeric_limits<uint64_t>::max() - length) {
            return std::nullopt;
        }
        total += length;
    }
    return total;
}

}  // namespace kivo::http
