// kivo-config: calls the server's configuration interface from a shell.
//
//   kivo-config METHOD [ARGS...]   creates one object, calls METHOD by name
//                                  and prints each result on a line of its own
//   kivo-config hold               holds a class lock until SIGINT/SIGTERM,
//                                  so that a server keeps serving
//   kivo-config methods            lists the methods with their DISPIDs
//
// Folder arguments are sent one byte of their UTF-8 per character, as the
// interface wants them; folder lists, titles and creators come back that way
// and are turned back into bytes for the terminal. GetPath answers decoded
// text, printed as UTF-8.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/bstr_text.h"
#include "common/config_interface.h"
#include "common/shared_folder_path.h"
#include "tools/config_client.h"

namespace {

using kivo::tools::ConfigClient;
using kivo::tools::ConfigError;

constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;

int Usage() {
    std::cerr << "usage: kivo-config METHOD [ARGS...]\n"
                 "       kivo-config hold\n"
                 "       kivo-config methods\n";
    return kExitUsage;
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
    return 0;
}

// Results that carry catalog bytes one per character.
bool AnswersBytes(std::string_view method) {
    return method == "GetSharedFolders" || method == "GetTitle" || method == "GetCreator";
}

int Hold() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    kivo::tools::ServerLock lock;
    std::cerr << "kivo-config: holding Kivo Media Server; end with Ctrl-C\n";
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}

int Call(const kivo::common::MethodSpec& method, int argc, char** argv) {
    std::vector<ConfigClient::Value> arguments;
    int next = 0;
    for (int i = 0; i < method.argCount; ++i) {
        const auto& spec = method.args[static_cast<std::size_t>(i)];
        if (spec.direction != kivo::common::ArgDirection::In)
            continue;
        if (next >= argc) {
            std::cerr << "kivo-config: " << method.name << " needs the argument " << spec.name
                      << "\n";
            return kExitUsage;
        }
        std::string_view text = argv[next++];
        if (spec.type == kivo::common::ArgType::Long) {
            int32_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size()) {
                std::cerr << "kivo-config: " << spec.name << " must be a number: " << text << "\n";
                return kExitUsage;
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
    if (next != argc) {
        std::cerr << "kivo-config: too many arguments for " << method.name << "\n";
        return kExitUsage;
    }

    ConfigClient client;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    const std::string_view command = argv[1];
    if (command == "-h" || command == "--help") {
        Usage();
        return 0;
    }
    try {
        if (command == "hold" && argc == 2)
            return Hold();
        if (command == "methods" && argc == 2)
            return ListMethods();
        const auto* method = kivo::common::FindConfigMethod(command);
        if (method == nullptr) {
            std::cerr << "kivo-config: no method " << command << " (see: kivo-config methods)\n";
            return kExitUsage;
        }
        return Call(*method, argc - 2, argv + 2);
    } catch (const ConfigError& e) {
        std::cerr << "kivo-config: " << e.what() << "\n";
        return kExitCallFailed;
    }
}
