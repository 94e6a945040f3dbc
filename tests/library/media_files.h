#pragma once

// The media files of the tests live with the rest of the test support.
#include "tests/support/media_files.h"
