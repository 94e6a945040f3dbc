#pragma once

// The configuration client lives in client/ (kivo::client), where both
// programs that configure the server take it from; the old names stay.
#include "client/config_client.h"

namespace kivo::tools {
using client::BusChoice;
using client::ConfigClient;
using client::ConfigError;
using client::ServerLock;
using client::ServerRunning;
using client::ServerStatus;
}  // namespace kivo::tools
