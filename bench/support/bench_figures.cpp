/*
 * Reads process memory, system load and file size from the operating system and computes medians,
 * each failure mapped to a plain fallback value.
 */
#include "bench/support/bench_figures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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

}  // namespace kivo::bench
