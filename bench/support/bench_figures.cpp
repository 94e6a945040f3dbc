#include "bench/support/bench_figures.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo::bench {

long ResidentKiB(pid_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // An unopened file ends this loop at once, so a vanished process gives -1, as does a status
    // without a VmRSS line.
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::string LoadAverage() {
    double load[1] = {0};
    if (::getloadavg(load, 1) != 1)
        return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", load[0]);
    return text;
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    // Sorts the by-value copy, leaving the caller's order alone; {4, 1, 3, 2} gives (2 + 3) / 2 =
    // 2.5.
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

long long FileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

namespace {

double Seconds(const struct timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double RusageSeconds(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// User and system time of a process from /proc/PID/stat (fields 14 and 15,
// after the parenthesised name, which may hold blanks); 0 when it is gone.
double ProcessSeconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    std::getline(in, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadClockSeconds(unsigned tid) {
    // The thread's CPU clock, made from its id as pthread_getcpuclockid
    // makes it from a handle.
    struct timespec now {};
    if (::clock_gettime(static_cast<clockid_t>((~tid << 3) | 6), &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

CpuTimes ReadCpuTimes() {
    namespace fs = std::filesystem;
    // A child waited for between the two readings of the ended children
    // would be counted twice or not at all: read again until none was.
    for (int attempt = 0;; ++attempt) {
        CpuTimes times;
        times.endedChildren = RusageSeconds(RUSAGE_CHILDREN);
        std::error_code error;
        // Threads and children may end while the folders are read: no step may throw.
        for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
             it.increment(error)) {
            const fs::path task = it->path();
            std::ifstream comm(task / "comm");
            std::string name;
            std::getline(comm, name);
            times.threads[name] += ThreadClockSeconds(
                static_cast<unsigned>(std::strtoul(task.filename().c_str(), nullptr, 10)));
            std::ifstream children(task / "children");
            std::string child;
            while (children >> child)
                times.liveChildren += ProcessSeconds(child);
        }
        times.self = RusageSeconds(RUSAGE_SELF);
        if (RusageSeconds(RUSAGE_CHILDREN) == times.endedChildren || attempt == 10)
            return times;
    }
}

}  // namespace kivo::bench
