#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

// Texts formed with printf formats and written whole, for the log, the trace
// and the registry's files.
//
// Thread-safety: pure functions; WriteAll issues write(2) calls on the
// caller's thread only.
namespace kivo::platform {

// The text a printf format gives with `args` (which it leaves to the caller
// to end); nothing when the format cannot be formed.
std::optional<std::string> FormatText(const char* format, va_list args);

// Writes every byte of `text` to `fd`, again after a signal interrupted a
// write; false when a write fails. A text written by one call of write(2)
// stays whole beside lines other threads write to the same descriptor.
bool WriteAll(int fd, std::string_view text);

}  // namespace kivo::platform
