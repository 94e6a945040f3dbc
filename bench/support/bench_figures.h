#pragma once

#include <sys/types.h>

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

}  // namespace kivo::bench
