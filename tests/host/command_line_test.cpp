#include "server/host/command_line.h"

#include <gtest/gtest.h>

namespace kivo::host {
namespace {

struct Case {
    const char* line;
    CommandLineAction action;
};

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
    EXPECT_EQ(JoinArguments(3, argv), "-RegServer later");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

}  // namespace
}  // namespace kivo::host
