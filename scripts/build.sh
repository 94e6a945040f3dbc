#!/usr/bin/env bash
# Installs what is missing, configures and builds into ./build (or $KIVO_BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DKIVO_SANITIZE=address.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${KIVO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build" -j "$(nproc)"
