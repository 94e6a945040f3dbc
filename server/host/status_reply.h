#pragma once

#include "server/library/server_status.h"

struct sd_bus_message;

// The answer of GetStatus: the server's status as the dictionary (a{sv}) that
// common/config_interface.h describes.
//
// Runs on: the main thread, inside the call's dispatch.
namespace kivo::host {

// Replies to `call` with `status`; a negative errno when the reply cannot be
// built or sent.
int ReplyStatus(sd_bus_message* call, const library::ServerStatus& status);

}  // namespace kivo::host
