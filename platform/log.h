#pragma once

// The server's log of warnings and errors a user should see: a folder that
// vanished, a file that could not be read, an address that could not be used.
// Under systemd (standard error is the journal's stream) each line goes to the
// journal through sd-journal with its priority; otherwise it is written to
// standard error as "<level>: <text>". The protocol trace (trace.h) is a
// separate sink and stays off unless asked for.
//
// Thread-safety: may be called from any thread; lines are written whole.
namespace kivo::platform {

// The syslog priorities, so the journal and `journalctl -p` agree with us.
enum class LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Lines above this level are dropped; default kInfo, KIVO_LOG_LEVEL=debug
// (or error, warning, notice, info) changes it.
void SetLogThreshold(LogLevel threshold);
bool LogEnabled(LogLevel level);

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The name the level has on standard error ("error", "warning", ...).
const char* LogLevelName(LogLevel level);

}  // namespace kivo::platform
