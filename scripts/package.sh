#!/usr/bin/env bash
# Builds the Debian package: a build for /usr (without tests and benchmarks)
# in ./build-deb (or $KIVO_PACKAGE_DIR), then CPack, which strips the programs.
# The build type is the one the tests run (-O2): GCC 12 warns falsely at -O3.
# The .deb lands in that folder. Nothing is installed or started here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${KIVO_PACKAGE_DIR:-$root/build-deb}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF "$@"
cmake --build "$build" -j "$(nproc)"
cd "$build"
cpack -G DEB
ls "$build"/*.deb
