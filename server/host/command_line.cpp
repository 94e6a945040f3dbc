/*
 * Turns the program's arguments into decisions in two independent ways. ParseCommandLine scans one
 * joined text for registration keywords, which TokenIs compares, while ParseProgramOptions matches
 * whole arguments exactly and with regard to case. Neither reports an unknown argument.
 */
#include "server/host/command_line.h"

namespace kivo::host {

namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True if the text from `token` up to the first blank, tab or end equals the
// keyword, ignoring case.
bool TokenIs(std::string_view token, std::string_view keyword) {
    std::size_t end = token.find_first_of(" \t");
    if (end == std::string_view::npos)
        end = token.size();
    // The lengths must agree before the loop, which keeps keyword[i] in range and turns away
    // "RegServerX" as well as "Reg".
    if (end != keyword.size())
        return false;
    for (std::size_t i = 0; i < end; ++i) {
        if (Lower(token[i]) != Lower(keyword[i]))
            return false;
    }
    return true;
}

}  // namespace

CommandLineAction ParseCommandLine(std::string_view commandLine) {
    std::size_t pos = commandLine.find_first_of("-/");
    while (pos != std::string_view::npos) {
        std::string_view token = commandLine.substr(pos + 1);
        if (TokenIs(token, "UnregServer"))
            return CommandLineAction::UnregServer;
        if (TokenIs(token, "RegServer"))
            return CommandLineAction::RegServer;
        // The search resumes one character after the last mark, not after the token, so a mark
        // inside a token opens a new one: "--RegServer" fails as "-RegServer" at the first dash
        // and matches at the second.
        pos = commandLine.find_first_of("-/", pos + 1);
    }
    return CommandLineAction::Serve;
}

std::string JoinArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return line;
}

ProgramOptions ParseProgramOptions(int argc, const char* const* argv) {
    ProgramOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h")
            options.help = true;
        else if (argument == "--version")
            options.version = true;
        else if (argument == "--service")
            options.service = true;
    }
    return options;
}

}  // namespace kivo::host
