#include "platform/trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text_output.h"

namespace kivo::platform {

bool TraceEnabled() {
    // Read once: the environment does not change while the server runs, and
    // a disabled trace must cost no more than this test.
    static const bool enabled = [] {
        const char* value = std::getenv("KIVO_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void Trace(const char* format, ...) {
    if (!TraceEnabled())
        return;
    va_list args;
    va_start(args, format);
    const std::optional<std::string> text = FormatText(format, args);
    va_end(args);
    // One write(2) per call keeps lines from different threads whole.
    if (text)
        WriteAll(STDERR_FILENO, *text);
}

}  // namespace kivo::platform
