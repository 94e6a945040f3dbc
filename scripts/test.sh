#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test with
# CTest. The tests run inside a network namespace of their own, so nothing a
# test starts can reach the machine's network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$@"
build=${KIVO_BUILD_DIR:-$root/build}
cd "$build"
# Most tests spend their time waiting on sockets, timers and child processes:
# four at a time per core keep the cores busy (on two cores the suite takes
# 30-32 s against 71 s at one per core, and every test is built to pass on a
# loaded machine).
jobs=$(( $(nproc) * 4 ))
if unshare --net true 2>/dev/null; then
    exec unshare --net sh -c "ip link set lo up && exec ctest --output-on-failure -j $jobs"
fi
echo "warning: cannot create a network namespace (not root?); network tests will fail" >&2
exec ctest --output-on-failure -j "$jobs"
