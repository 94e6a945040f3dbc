#!/usr/bin/env bash
# The run command: ./scripts/run.sh FOLDER...
#
# Installs what is missing, builds, registers the server, starts it (on a
# session bus of its own when none is running), shares the folders named on
# the command line and keeps the server running until Ctrl-C; then it ends
# the server cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

folders=()
for folder in "$@"; do
    if [ ! -d "$folder" ]; then
        echo "run.sh: not a folder: $folder" >&2
        exit 2
    fi
    folders+=("$(realpath "$folder")")
done

"$root/scripts/build.sh"
bin=${KIVO_BUILD_DIR:-$root/build}/bin

# The server serves administrators (root and the sudo, wheel or admin
# groups) and power users (the kivo group) only.
if [ "$(id -u)" -ne 0 ] && ! id -Gn | tr ' ' '\n' | grep -qxE 'root|sudo|wheel|admin|kivo'; then
    echo "run.sh: Kivo Media Server runs only for members of the groups sudo, wheel, admin or kivo." >&2
    echo "        Add yourself with: sudo adduser $(id -un) kivo   (then log in again)" >&2
    exit 1
fi

"$bin/kivo-media-server" -RegServer

bus_pid=""
server_pid=""
hold_pid=""
finish() {
    trap - INT TERM EXIT
    [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null && wait "$hold_pid" 2>/dev/null || true
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        echo "Stopping Kivo Media Server"
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
}
trap finish EXIT
trap 'exit 130' INT TERM

# A session bus for the server and its clients when the login has none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
    bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
    bus_pid=$(echo "$bus_info" | sed -n 2p)
    export DBUS_SESSION_BUS_ADDRESS
    echo "Started a session bus: $DBUS_SESSION_BUS_ADDRESS"
fi

name_owned() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:com.kivo.KivoMediaServer 2>/dev/null |
        grep -q true
}

if name_owned; then
    echo "Kivo Media Server is already running; using it."
else
    "$bin/kivo-media-server" &
    server_pid=$!
    # Bounded wait for the server to take its bus name.
    for _ in $(seq 100); do
        name_owned && break
        if ! kill -0 "$server_pid" 2>/dev/null; then
            status=0
            wait "$server_pid" || status=$?
            server_pid=""
            if [ "$status" -eq 5 ]; then
                echo "run.sh: another Kivo Media Server runs on this machine (the system service?" \
                     "see: kivo-config --system status)." >&2
            else
                echo "run.sh: the server ended at once (status $status)." >&2
            fi
            exit 1
        fi
        sleep 0.1
    done
    name_owned || { echo "run.sh: the server did not come up on the bus." >&2; exit 1; }
fi

# A class lock keeps the server running while this script runs.
"$bin/kivo-config" hold 2>/dev/null &
hold_pid=$!

for folder in "${folders[@]}"; do
    case $("$bin/kivo-config" AddSharedFolder "$folder") in
        1) echo "Sharing $folder" ;;
        *) echo "Already shared: $folder" ;;
    esac
done
echo "Shared folders: $("$bin/kivo-config" GetSharedFolders)"
# A live progress line while the first pass walks the folders, then the totals.
"$bin/kivo-config" --user status --wait || true
echo "Kivo Media Server is running. Press Ctrl-C to stop it."

if [ -n "$server_pid" ]; then
    wait "$server_pid" || true
    server_pid=""
else
    wait "$hold_pid" || true
fi
