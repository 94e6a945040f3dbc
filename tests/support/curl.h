#pragma once

#include <chrono>
#include <string>
#include <vector>

// curl as the tests' HTTP peer: a client nobody here wrote, run inside the
// test's network namespace.
namespace kivo::test {

struct CurlResult {
    int status = -1;     // curl's exit status (-1: did not end in time)
    std::string output;  // standard output, bytes as received
};

// Runs `curl -s --max-time LIMIT ARGS...`; what curl wrote on standard error
// is dropped.
CurlResult Curl(const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(20));

// Runs `curl -s -S -i --max-time LIMIT ARGUMENTS 2>&1` through the shell
// (`arguments` is shell text, quoted by the caller) and returns the answer
// with its head, or curl's own complaint.
std::string CurlAnswer(const std::string& arguments,
                       std::chrono::seconds limit = std::chrono::seconds(5));

}  // namespace kivo::test
