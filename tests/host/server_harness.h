#pragma once

// The server harness lives with the rest of the test support.
#include "tests/support/server_harness.h"
