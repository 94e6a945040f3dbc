#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// The two forms in which paths and names are held.
//
// Catalog form: UTF-8, as the catalog, the network side and every in-memory
// path use it. File-system form (the "8-bit form"): one byte per character
// U+0000..U+00FF (ISO-8859-1), as the file-system layer takes it.
//
// Both conversions mirror fixed-size C buffers: `destinationSize` counts the
// terminator, so a result holds at most destinationSize - 1 bytes. An input
// ends at its first NUL byte or at the end of the view, whichever comes first.
// Both are total: any input, any size, no read past the input's end.
//
// Thread safety: pure functions, callable from any thread.
namespace kivo::common {

// No size limit besides the input itself.
inline constexpr std::size_t kUnlimitedPathSize = std::numeric_limits<std::size_t>::max();

// UTF-8 -> 8-bit form. Characters U+0080..U+00FF become one byte; three- and
// four-byte sequences are dropped. Stops while the destination still has room
// for one more character and its terminator. Malformed input: a lead byte
// 0xF8..0xFF is dropped on its own, and a sequence cut short by the end of the
// input is dropped.
std::string ToFileSystemForm(std::string_view catalogForm,
                             std::size_t destinationSize = kUnlimitedPathSize);

// 8-bit form -> UTF-8. A byte >= 0x80 becomes two bytes. A character is
// written only if it and the terminator still fit; conversion stops at the
// first character that does not fit (never half a character).
std::string ToCatalogForm(std::string_view fileSystemForm,
                          std::size_t destinationSize = kUnlimitedPathSize);

}  // namespace kivo::common
