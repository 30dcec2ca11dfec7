#!/usr/bin/env bash
# Runs the suite on the embedded demo database: installs what is missing, builds the
# programs, creates the demo database when missing and starts KorvaneManager2009,
# under a private session bus with the program's service folder when no session bus
# is running. Arguments are passed on to KorvaneManager2009 (for example CLEAR).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$here/build}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "KorvaneManager2009 is a desktop program: start it from a graphical session." >&2
  exit 1
fi

# Dependencies and the configured build tree.
bash "$here/scripts/build.sh" --target help >/dev/null

# Everything the suite loads at run time (kv_runtime: the programs, every component
# plugin, the bus services, templates, clips and the window list), the demo-database
# writer and the private-bus runner.
targets=(kv_runtime kvdemodb kv-bus)
echo "Building: ${targets[*]}"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

bin="$build/bin"
# The login the programs propose and the demo database's staff member: the same name
# (environment, then the account) even where the environment names nobody.
export USER="${USER:-${LOGNAME:-$(id -un)}}"
data="${XDG_DATA_HOME:-$HOME/.local/share}/Korvane"
db="$data/KorvaneDeals.db"
if [ ! -f "$db" ]; then
  mkdir -p "$data"
  echo "Creating the demo database $db"
  "$bin/kvdemodb" --user "$USER" "$db"
fi

bus_running() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-send >/dev/null &&
    dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply \
      /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

if bus_running; then
  exec "$bin/KorvaneManager2009" "$@"
else
  echo "No session bus is running: starting a private one."
  exec "$bin/kv-bus" -- "$bin/KorvaneManager2009" "$@"
fi
