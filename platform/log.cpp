/*
 * Forms printf-style lines, drops those above a process-wide threshold and hands the rest to the
 * journal or to standard error. The threshold comes from the environment at its first use and is
 * atomic, so one thread can change it while others log. The choice between journal and standard
 * error is made once, at the first line that passes, and kept from then on.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text_output.h"

namespace kivo::platform {
namespace {

// The match is exact and case-sensitive: "debug" lowers the bar to kDebug, while "DEBUG" or "7"
// counts as unset and gives kInfo.
LogLevel ThresholdFromEnvironment() {
    const char* value = std::getenv("KIVO_LOG_LEVEL");
    if (value == nullptr)
        return LogLevel::kInfo;
    for (LogLevel level : {LogLevel::kError, LogLevel::kWarning, LogLevel::kNotice, LogLevel::kInfo,
                           LogLevel::kDebug}) {
        if (std::strcmp(value, LogLevelName(level)) == 0)
            return level;
    }
    return LogLevel::kInfo;
}

std::atomic<int>& Threshold() {
    static std::atomic<int> threshold{static_cast<int>(ThresholdFromEnvironment())};
    return threshold;
}

// systemd names the journal stream it connected to standard error in
// JOURNAL_STREAM ("device:inode"); a redirected standard error no longer
// matches, and then the lines belong where the user sent them.
bool StandardErrorIsJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (stream == nullptr)
            return false;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
            return false;
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0)
            return false;
        // Both numbers must agree, since an inode number is unique only within its device.
        return st.st_dev == device && st.st_ino == inode;
    }();
    return journal;
}

}  // namespace

const char* LogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kError:
            return "error";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kNotice:
            return "notice";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kDebug:
            return "debug";
    }
    return "info";
}

void SetLogThreshold(LogLevel threshold) {
    Threshold().store(static_cast<int>(threshold));
}

bool LogEnabled(LogLevel level) {
    // A smaller number is more severe: with the threshold at kNotice (5), kWarning (4) passes and
    // kInfo (6) is dropped.
    return static_cast<int>(level) <= Threshold().load();
}

void Log(LogLevel level, const char* format, ...) {
    if (!LogEnabled(level))
        return;
    va_list args;
    va_start(args, format);
    std::optional<std::string> formed = FormatText(format, args);
    va_end(args);
    if (!formed)
        return;
    std::string text = std::move(*formed);
    // Both sinks end the line themselves, so newlines from the caller would leave blank lines
    // behind.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();

    if (StandardErrorIsJournal()) {
        // The text is passed as an argument of "%s", so a percent sign in it is not read as a
        // format again. The null pointer ends the list of fields.
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", static_cast<int>(level),
                        nullptr);
        return;
    }
    // One write(2) per line keeps lines from different threads whole.
    WriteAll(STDERR_FILENO, std::string(LogLevelName(level)) + ": " + text + "\n");
}

}  // namespace kivo::platform
