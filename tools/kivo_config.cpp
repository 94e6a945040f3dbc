// kivo-config: calls the server's configuration interface from a shell.
//
//   kivo-config [--system|--user] METHOD [ARGS...]
//                                  creates one object, calls METHOD by name
//                                  and prints each result on a line of its own
//   kivo-config status [--wait]    what the server is doing; with --wait, a
//                                  live progress line while a pass runs, then
//                                  the totals
//   kivo-config hold               holds a class lock until SIGINT/SIGTERM,
//                                  so that a server keeps serving
//   kivo-config methods            lists the methods with their DISPIDs
//
// --system and --user pick the system or the session bus; without them the
// session bus is used where there is one, else the system bus, and `status`
// looks for a running server on both. `status` never starts a server.
//
// Folder arguments are sent one byte of their UTF-8 per character, as the
// interface wants them; folder lists, titles and creators come back that way
// and are turned back into bytes for the terminal. GetPath answers decoded
// text, printed as UTF-8.
//
// Every failure is one line on standard error and a status that is not 0:
// 1 a call failed, 2 bad arguments, 3 no server is running (status).

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "client/config_client.h"
#include "common/bstr_text.h"
#include "common/config_interface.h"
#include "common/shared_folder_path.h"

namespace {

using kivo::client::BusChoice;
using kivo::client::ConfigClient;
using kivo::client::ConfigError;
using kivo::client::ServerStatus;

constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;  // as LSB status commands say "not running"

constexpr const char* kUsage =
    "usage: kivo-config [--system|--user] METHOD [ARGS...]\n"
    "       kivo-config [--system|--user] status [--wait]\n"
    "       kivo-config [--system|--user] hold\n"
    "       kivo-config methods\n";

int Usage() {
    std::cerr << "kivo-config: expected [--system|--user] METHOD [ARGS...], status [--wait], hold "
                 "or methods (see: kivo-config --help)\n";
    return kExitUsage;
}

// One line, whatever the text holds: a reason must fit a shell's error line.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

int Fail(int status, const std::string& reason) {
    std::cerr << "kivo-config: " << OneLine(reason) << "\n";
    return status;
}

int ListMethods() {
    for (const auto& method : kivo::common::kConfigMethods) {
        std::cout << method.dispId << '\t' << method.name << '(';
        for (int i = 0; i < method.argCount; ++i) {
            const auto& arg = method.args[static_cast<std::size_t>(i)];
            if (i > 0)
                std::cout << ", ";
            std::cout << (arg.direction == kivo::common::ArgDirection::In ? "[in] " : "[out] ")
                      << (arg.type == kivo::common::ArgType::Bstr ? "BSTR " : "long ") << arg.name;
        }
        std::cout << ")\n";
    }
    std::cout << kivo::common::kStatusDispId << '\t' << kivo::common::kStatusMethod << "([out] "
              << kivo::common::kStatusSignature << " Status)   (shown by: kivo-config status)\n";
    return 0;
}

// Results that carry catalog bytes one per character.
bool AnswersBytes(std::string_view method) {
    return method == "GetSharedFolders" || method == "GetTitle" || method == "GetCreator";
}

int Hold(const BusChoice& bus) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    kivo::client::ServerLock lock(bus);
    std::cerr << "kivo-config: holding Kivo Media Server; end with Ctrl-C\n";
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}

int Call(const BusChoice& bus, const kivo::common::MethodSpec& method, int argc, char** argv) {
    std::vector<ConfigClient::Value> arguments;
    int next = 0;
    for (int i = 0; i < method.argCount; ++i) {
        const auto& spec = method.args[static_cast<std::size_t>(i)];
        if (spec.direction != kivo::common::ArgDirection::In)
            continue;
        if (next >= argc) {
            return Fail(kExitUsage,
                        std::string(method.name) + " needs the argument " + std::string(spec.name));
        }
        std::string_view text = argv[next++];
        if (spec.type == kivo::common::ArgType::Long) {
            int32_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size()) {
                return Fail(kExitUsage,
                            std::string(spec.name) + " must be a number: " + std::string(text));
            }
            arguments.emplace_back(value);
        } else {
            // The server would refuse it with a line in its log and an answer
            // of 0; the reason belongs in front of the user.
            if (method.name == "AddSharedFolder") {
                if (auto problem = kivo::common::SharedFolderPathProblem(text)) {
                    std::cerr << "kivo-config: the folder " << text
                              << " cannot be shared: " << *problem << "\n";
                    return kExitUsage;
                }
            }
            arguments.emplace_back(kivo::common::WidenBytes(text));
        }
    }
    if (next != argc)
        return Fail(kExitUsage, "too many arguments for " + std::string(method.name));

    ConfigClient client(bus);
    for (const auto& result : client.Invoke(std::string(method.name), arguments)) {
        if (const auto* number = std::get_if<int32_t>(&result)) {
            std::cout << *number << "\n";
        } else {
            const auto& text = std::get<std::u16string>(result);
            std::cout << (AnswersBytes(method.name) ? kivo::common::NarrowCharacters(text)
                                                    : kivo::common::EncodeUtf8(text))
                      << "\n";
        }
    }
    return 0;
}

// ---- status ----------------------------------------------------------------

std::string LocalTime(int64_t secondsSinceEpoch) {
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm fields{};
    if (localtime_r(&time, &fields) == nullptr)
        return std::to_string(secondsSinceEpoch);
    char text[64];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &fields) == 0)
        return std::to_string(secondsSinceEpoch);
    return text;
}

std::string Seconds(int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

std::string CatalogLine(const ServerStatus& s) {
    std::ostringstream line;
    line << s.audioItems << " audio, " << s.imageItems << " image, " << s.videoItems << " video, "
         << s.otherItems << " other items in " << s.folders << " folders";
    return line.str();
}

std::string ProgressLine(const ServerStatus& s) {
    std::ostringstream line;
    line << "scanning: " << s.foldersSeen << " folders and " << s.filesSeen << " files seen so far";
    return line.str();
}

std::string LastPassLine(const ServerStatus& s) {
    if (s.lastPassResult == "none" || s.lastPassStart == 0)
        return "none since the server started";
    std::ostringstream line;
    line << LocalTime(s.lastPassStart) << ", took " << Seconds(s.lastPassLengthMs) << ", "
         << s.lastPassResult;
    if (!s.lastPassError.empty())
        line << " (" << OneLine(s.lastPassError) << ")";
    line << ": " << s.lastPassFoldersSeen << " folders and " << s.lastPassFilesSeen
         << " files seen, " << s.lastPassFilesAdded << " added";
    if (s.lastPassFilesUnread > 0)
        line << ", " << s.lastPassFilesUnread << " catalogued from their names only";
    return line.str();
}

std::string WatchLine(const ServerStatus& s) {
    if (!s.watching)
        return "off (changes are found by the timed passes only)";
    std::ostringstream line;
    line << s.watchedFolders << " folders, " << s.pendingFolders << " changed waiting for a visit";
    if (s.unwatchedFolders > 0)
        line << "; " << s.unwatchedFolders
             << " not watched (watch limit reached: timed passes only)";
    if (s.networkFolders > 0)
        line << "; " << s.networkFolders
             << " on network file systems (changes made elsewhere: timed passes only)";
    if (s.watchOverflows > 0)
        line << "; events lost " << s.watchOverflows << " times (a pass made up for them)";
    return line.str();
}

void PrintStatus(const ServerStatus& s, const char* busName) {
    std::cout << "Kivo Media Server " << s.version << " on the " << busName << " bus\n";
    std::cout << "Pass:        " << (s.passRunning ? ProgressLine(s) : "none running") << "\n";
    std::cout << "Catalog:     " << CatalogLine(s) << "\n";
    std::cout << "Last pass:   " << LastPassLine(s) << "\n";
    std::cout << "Watching:    " << WatchLine(s) << "\n";
    if (!s.catalogFolder.empty())
        std::cout << "Data folder: " << s.catalogFolder << "\n";
    if (s.deviceUrls.empty())
        std::cout << "Device:      not on the network (no address yet)\n";
    for (std::size_t i = 0; i < s.deviceUrls.size(); ++i)
        std::cout << (i == 0 ? "Device:      " : "             ") << s.deviceUrls[i] << "\n";
}

// While a pass runs: a progress line, rewritten in place on a terminal and
// repeated now and then otherwise. Answers the status after the pass.
ServerStatus WaitForPasses(ConfigClient& client) {
    using Clock = std::chrono::steady_clock;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    ServerStatus status = client.GetStatus();
    auto lastLine = Clock::now() - std::chrono::hours(1);
    bool shown = false;
    while (status.passRunning) {
        const auto now = Clock::now();
        if (terminal) {
            std::cout << "\r\033[K" << ProgressLine(status) << std::flush;
            shown = true;
        } else if (now - lastLine >= std::chrono::seconds(5)) {
            std::cout << ProgressLine(status) << "\n" << std::flush;
            lastLine = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        status = client.GetStatus();
    }
    if (shown)
        std::cout << "\r\033[K" << std::flush;
    return status;
}

int Status(const BusChoice& requested, bool wait) {
    // The server the user means is the one that runs: on the session bus if
    // one runs there, else on the system bus. Nothing is started.
    std::optional<BusChoice> found;
    std::string reasons;
    std::vector<BusChoice> candidates;
    if (!requested.address.empty() || requested.which != BusChoice::Which::kAny) {
        candidates.push_back(requested);
    } else {
        candidates.push_back({"", BusChoice::Which::kSession});
        candidates.push_back({"", BusChoice::Which::kSystem});
    }
    for (const BusChoice& bus : candidates) {
        try {
            if (kivo::client::ServerRunning(bus)) {
                found = bus;
                break;
            }
        } catch (const ConfigError&) {
            // A bus that cannot be reached holds no server.
        }
    }
    if (!found)
        return Fail(kExitNotRunning, "Kivo Media Server is not running");
    const char* busName = found->which == BusChoice::Which::kSystem ? "system" : "session";

    ConfigClient client(*found);
    ServerStatus status = wait ? WaitForPasses(client) : client.GetStatus();
    PrintStatus(status, busName);
    return wait && status.lastPassResult == "failed" ? kExitCallFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    BusChoice bus;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string_view option = argv[first];
        if (option == "--system") {
            bus.which = BusChoice::Which::kSystem;
        } else if (option == "--user" || option == "--session") {
            bus.which = BusChoice::Which::kSession;
        } else {
            break;
        }
    }
    if (first >= argc)
        return Usage();
    const std::string_view command = argv[first];
    const int rest = argc - first - 1;
    char** restArgs = argv + first + 1;
    if (command == "-h" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    try {
        if (command == "methods")
            return rest == 0 ? ListMethods() : Usage();
        if (command == "hold")
            return rest == 0 ? Hold(bus) : Usage();
        if (command == "status") {
            if (rest == 0)
                return Status(bus, false);
            if (rest == 1 && std::string_view(restArgs[0]) == "--wait")
                return Status(bus, true);
            return Usage();
        }
        const auto* method = kivo::common::FindConfigMethod(command);
        if (method == nullptr) {
            return Fail(kExitUsage,
                        "no method " + std::string(command) + " (see: kivo-config methods)");
        }
        return Call(bus, *method, rest, restArgs);
    } catch (const ConfigError& e) {
        return Fail(kExitCallFailed, e.what());
    } catch (const std::exception& e) {
        return Fail(kExitCallFailed, e.what());
    }
}
