// Writes trace lines from several threads at once; platform_tests runs it
// with and without KIVO_TRACE=1 and reads its standard error. A program of its
// own because the trace setting is read once per process.
#include <string>
#include <thread>
#include <vector>

#include "platform/trace.h"

int main() {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string filler(600, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                kivo::platform::Trace("thread %d line %03d %s\n", t, i, filler.c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    return kivo::platform::TraceEnabled() ? 0 : 3;
}
