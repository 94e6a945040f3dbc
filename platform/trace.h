#pragma once

// The server's trace sink. Lines are discarded unless the environment variable
// KIVO_TRACE is "1", in which case they go to standard error. The format
// strings are the server's own trace lines ("Kivo media server starting\n").
//
// Thread-safety: may be called from any thread; lines are written whole.
namespace kivo::platform {

bool TraceEnabled();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivo::platform
