#pragma once

// The server's trace sink. Lines are discarded unless the environment variable
// KIVO_TRACE is "1", in which case they go to standard error. The format
// strings are the server's own trace lines ("Kivo media server starting\n").
//
// The texts of the trace lines are fixed, their spelling, capitals and "\r\n"
// endings included ("Subscribed [%s] %s:%d FOR %ld Duration\r\n"): people and
// scripts that follow a server's trace compare it with the traces of earlier
// versions line by line. Where a line's text is written, it stays as it is
// unless the event it reports changes.
//
// Thread-safety: may be called from any thread; lines are written whole.
namespace kivo::platform {

bool TraceEnabled();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivo::platform
