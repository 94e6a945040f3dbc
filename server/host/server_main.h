#pragma once

// The entry of kivo-media-server: registers, unregisters or serves as the
// command line says, and returns the process exit status (the low byte of the
// result: 0 on success, 5 for E_FAIL, 255 for -1).
//
// Runs on: the main thread, once per process.
namespace kivo::host {

int RunServer(int argc, const char* const* argv);

}  // namespace kivo::host
