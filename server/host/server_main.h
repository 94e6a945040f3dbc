#pragma once

// The entry of kivo-media-server: registers, unregisters or serves as the
// command line says, and returns the process exit status (the low byte of the
// result: 0 on success, 5 for E_FAIL, 255 for -1).
//
// Runs on: the main thread, once per process.

#include <chrono>
#include <optional>

#include "server/library/media_server_core.h"

namespace kivo::host {

// What the server program built for the tests changes; the shipped program
// passes none, so its behaviour is the default of every knob.
struct ServerHooks {
    library::MediaServerCore::Options core;
    // How long the module stays at no lock before it quits; empty:
    // ModuleLifetime::kShutdownTimeout.
    std::optional<std::chrono::milliseconds> shutdownTimeout;
    // The pause between revoking the class object and stopping the media
    // server object; empty: ModuleLifetime::kPauseAfterRevoke.
    std::optional<std::chrono::milliseconds> pauseAfterRevoke;
};

int RunServer(int argc, const char* const* argv, const ServerHooks& hooks = {});

}  // namespace kivo::host
