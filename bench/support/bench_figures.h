#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Figures of a benchmark run: process memory, the machine's load, medians.
//
// Thread-safety: plain functions.
namespace kivo::bench {

// Resident memory of a process (VmRSS), in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid = 0);
// The 1-minute load average as text ("3.4").
std::string LoadAverage();
double Median(std::vector<double> values);
// Bytes of a file, 0 when it does not exist.
long long FileBytes(const std::string& path);

// The CPU time of this process so far, all of it: its threads (the live ones
// by name as they call themselves), and its child processes, those ended and
// waited for as well as those still running (a server's metadata extractors,
// which it may keep between visits). Seconds, user and system time together.
struct CpuTimes {
    double self = 0;                        // every thread of this process, ended ones included
    double endedChildren = 0;               // children waited for
    double liveChildren = 0;                // children not yet waited for (running or ended)
    std::map<std::string, double> threads;  // live threads of this process, by name

    double Total() const { return self + endedChildren + liveChildren; }
};
CpuTimes ReadCpuTimes();

}  // namespace kivo::bench
