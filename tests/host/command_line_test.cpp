/*
 * Table-driven checks of how the server reads its arguments. Two readings are covered: one scans a
 * single joined text for a registration keyword, the other compares whole arguments with the
 * program's options. JoinArguments makes that single text from an argument vector. The tests share
 * no state, so they can run in any order.
 */
#include "server/host/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::host {
namespace {

struct Case {
    const char* line;
    CommandLineAction action;
};

// A keyword has to fill its token: a blank, a tab or the end of the text closes it, while a joined
// letter or slash spoils it. A token that is no keyword does not end the search, so "-Embedding
// -UnregServer" goes on to its second token, whereas "-RegServer -UnregServer" stops at its first.
TEST(CommandLine, FirstKeywordTokenDecides) {
    const Case cases[] = {
        {"", CommandLineAction::Serve},
        {"RegServer", CommandLineAction::Serve},  // no leading - or /
        {"-RegServer", CommandLineAction::RegServer},
        {"/regserver", CommandLineAction::RegServer},
        {"-REGSERVER more text", CommandLineAction::RegServer},
        {"-RegServer\tx", CommandLineAction::RegServer},
        {"-UnregServer", CommandLineAction::UnregServer},
        {"/uNrEgSeRvEr", CommandLineAction::UnregServer},
        {"-RegServerX", CommandLineAction::Serve},  // letters joined: no keyword
        {"-RegServer/x", CommandLineAction::Serve},
        {"-Embedding", CommandLineAction::Serve},
        {"-Embedding -UnregServer", CommandLineAction::UnregServer},
        {"-RegServer -UnregServer", CommandLineAction::RegServer},
        {"/UnregServer /RegServer", CommandLineAction::UnregServer},
        {"-", CommandLineAction::Serve},
        {"--RegServer", CommandLineAction::RegServer},  // the second "-" starts a token
        {"x-RegServer", CommandLineAction::RegServer},  // tokens start at any - or /
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseCommandLine(c.line), c.action) << "command line: '" << c.line << "'";
    }
}

TEST(CommandLine, ArgumentsJoinWithBlanks) {
    const char* argv[] = {"kivo-media-server", "-RegServer", "later"};
    // Index 0 holds the program name and is left out, so a count of 1 gives an empty text.
    EXPECT_EQ(JoinArguments(3, argv), "-RegServer later");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

TEST(CommandLine, ProgramOptionsAreWholeArguments) {
    struct OptionsCase {
        std::vector<const char*> arguments;
        bool help, version, service;
    } cases[] = {
        {{}, false, false, false},
        {{"--help"}, true, false, false},
        {{"-h"}, true, false, false},
        {{"--version"}, false, true, false},
        {{"--service"}, false, false, true},
        {{"-Embedding", "--service"}, false, false, true},
        {{"--help", "--version"}, true, true, false},
        {{"--helpme"}, false, false, false},  // only the whole argument counts
        {{"--service=1"}, false, false, false},
        {{"-service"}, false, false, false},
        {{"-Help"}, false, false, false},  // letter case matters, as in every Linux program
    };
    for (const OptionsCase& c : cases) {
        // The program name fills index 0 as in a real process, so the empty case is parsed with a
        // count of 1.
        std::vector<const char*> argv{"kivo-media-server"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const ProgramOptions options =
            ParseProgramOptions(static_cast<int>(argv.size()), argv.data());
        const std::string line = JoinArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.help, c.help) << line;
        EXPECT_EQ(options.version, c.version) << line;
        EXPECT_EQ(options.service, c.service) << line;
    }
}

}  // namespace
}  // namespace kivo::host
