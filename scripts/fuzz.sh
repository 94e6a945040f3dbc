#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) into ./build-fuzz and
# fuzzes each of them, or the named ones, for a given time.
#
#   ./scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET...]   fuzz (default 60 s each, one at a time)
#   ./scripts/fuzz.sh --replay                                 seeds and findings once, no fuzzing
#   ./scripts/fuzz.sh --list                                   the target names
#
# The corpus each run grows, the logs and anything found live in a work folder
# outside the source tree: $KIVO_FUZZ_WORK, default ~/.cache/kivo-fuzz, one
# folder per target (corpus/, findings/, logs). The seeds in fuzz/corpus/<name>
# and the kept findings in fuzz/regressions/<name> are read, never written.
# A finding is a file in findings/; keep it as fuzz/regressions/<name>/<what>
# once it is fixed (the regular test suite replays that folder).
#
# The runs are nice'd (KIVO_FUZZ_NICE, 19) and bounded per input in time
# (KIVO_FUZZ_TIMEOUT, 10 s) and memory (KIVO_FUZZ_RSS_MB, 2048); the targets
# open no sockets, and run in a network namespace of their own when one can be
# made. Exit status 1 when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVO_FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${KIVO_FUZZ_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo-fuzz}
seconds=60
parallel=1
mode=fuzz
targets=()

usage() {
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
        -t) seconds=${2:?}; shift 2 ;;
        -j) parallel=${2:?}; shift 2 ;;
        --replay) mode=replay; shift ;;
        --list) mode=list; shift ;;
        -h|--help) usage ;;
        -*) usage ;;
        *) targets+=("$1"); shift ;;
    esac
done

all_targets() {
    sed -n 's/^kivo_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$root/fuzz/targets.cmake"
}

if [ "$mode" = list ]; then
    all_targets
    exit 0
fi
[ ${#targets[@]} -eq 0 ] && mapfile -t targets < <(all_targets)
for name in "${targets[@]}"; do
    all_targets | grep -qx "$name" || { echo "no fuzz target named '$name' (see --list)" >&2; exit 2; }
done

"$root/scripts/install-deps.sh"
"$root/scripts/install-deps.sh" "$root/scripts/packages-fuzz.txt"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_FUZZ=ON \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF -DKIVO_BUILD_SETTINGS=OFF >/dev/null
programs=()
for name in "${targets[@]}"; do programs+=("${name}_fuzz"); done
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"

# In a network namespace of our own when we may make one.
isolate=()
if unshare --net true 2>/dev/null; then
    isolate=(unshare --net)
fi

if [ "$mode" = replay ]; then
    regex=$(IFS='|'; echo "^fuzz_replay\\.(${targets[*]})\$")
    exec "${isolate[@]}" ctest --test-dir "$build" --output-on-failure -R "$regex"
fi

# One campaign: fuzz one target for $seconds, then one summary line.
campaign() {
    local name=$1
    local dir=$work/$name
    mkdir -p "$dir/corpus" "$dir/findings"
    local log
    log="$dir/$(date +%Y%m%d-%H%M%S).log"
    local inputs=("$dir/corpus" "$root/fuzz/corpus/$name")
    [ -d "$root/fuzz/regressions/$name" ] && inputs+=("$root/fuzz/regressions/$name")
    local status=0
    "${isolate[@]}" nice -n "${KIVO_FUZZ_NICE:-19}" "$build/bin/${name}_fuzz" \
        -max_total_time="$seconds" -timeout="${KIVO_FUZZ_TIMEOUT:-10}" \
        -rss_limit_mb="${KIVO_FUZZ_RSS_MB:-2048}" -print_final_stats=1 \
        -artifact_prefix="$dir/findings/" "${inputs[@]}" >"$log" 2>&1 || status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    local result=ok
    if [ "$status" -ne 0 ]; then
        result="FINDING: $(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/Test unit written to //')"
    fi
    printf '%-24s %6ss %12s runs  %s  (log %s)\n' "$name" "$seconds" "${runs:-?}" "$result" "$log"
    [ "$status" -eq 0 ]
}

failed=0
running=0
for name in "${targets[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    campaign "$name" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit "$failed"
