/*
 * Both functions build a curl command line whose time limit curl itself enforces, one as separate
 * words, the other as shell text.
 */
#include "tests/support/curl.h"

#include "tests/support/process.h"

namespace kivo::test {

CurlResult Curl(const std::vector<std::string>& args, std::chrono::seconds limit) {
    // At the default 20 s, curl gets --max-time 20 and the process helper 30 s.
    std::vector<std::string> words{"curl", "-s", "--max-time", std::to_string(limit.count())};
    words.insert(words.end(), args.begin(), args.end());
    // curl ends itself at the limit; ours is only the back-stop.
    ProcessResult run = RunProcess(words, limit + std::chrono::seconds(10));
    return CurlResult{run.exitStatus, std::move(run.out)};
}

std::string CurlAnswer(const std::string& arguments, std::chrono::seconds limit) {
    return CommandOutput("curl -s -S -i --max-time " + std::to_string(limit.count()) + " " +
                         arguments + " 2>&1");
}

}  // namespace kivo::test
