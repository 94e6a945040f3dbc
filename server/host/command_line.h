#pragma once

#include <string>
#include <string_view>

// The server's command line. Tokens are introduced by "-" or "/" anywhere in
// the text; a token is compared with a keyword without regard to case up to
// the first blank, tab or the end of the text, so a keyword with letters
// joined to it is no keyword. Tokens are examined from left to right and the
// first keyword decides; every other token (such as the "-Embedding" that bus
// activation adds) is ignored.
//
// Thread-safety: pure functions.
namespace kivo::host {

enum class CommandLineAction { Serve, RegServer, UnregServer };

CommandLineAction ParseCommandLine(std::string_view commandLine);

// The program's arguments after its name, joined with single blanks: the
// command line as the scan above sees it.
std::string JoinArguments(int argc, const char* const* argv);

// The options a Linux user and the service manager expect, each a whole
// argument, looked at before the scan above: --help and --version answer on
// standard output and end the program before anything else happens (no
// socket, no bus, no file); --service keeps a serving server running after
// its last configuration client has gone, as a system or user service must.
// Any other argument is left to the scan, which ignores what it does not know.
struct ProgramOptions {
    bool help = false;
    bool version = false;
    bool service = false;
};
ProgramOptions ParseProgramOptions(int argc, const char* const* argv);

}  // namespace kivo::host
