#pragma once

#include <string_view>

// The first bytes of a file that make kivo-test-extractor's reader misbehave.
namespace kivo::test {

inline constexpr std::string_view kHangMarker = "KIVO-TEST-HANG";         // never returns
inline constexpr std::string_view kCrashMarker = "KIVO-TEST-CRASH";       // aborts the process
inline constexpr std::string_view kReadAllMarker = "KIVO-TEST-READ-ALL";  // reads without end

}  // namespace kivo::test
