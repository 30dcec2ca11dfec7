#!/usr/bin/env bash
# Runs the suite on the embedded demo database: installs what is missing, builds the
# programs, creates the demo database when missing and starts KorvaneManager2009
# under a bus of its own (kv-bus), with or without a session bus around it.
# Arguments are passed on to KorvaneManager2009 (for example CLEAR).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$here/build}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "KorvaneManager2009 is a desktop program: start it from a graphical session." >&2
  exit 1
fi

# Dependencies (what is installed, with the package manager's progress) and the
# configured build tree.
bash "$here/scripts/build.sh" --configure-only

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
  # Deals and user names: the folder is the user's alone.
  # shellcheck disable=SC2174  # the folders above it are the usual ones of the home
  mkdir -p -m 700 "$data"
  echo "Creating the demo database $db"
  "$bin/kvdemodb" --user "$USER" "$db"
fi

# The suite's servers (the rate source, the DDE server, the quote server) are started
# by the bus from this build's service folder. A desktop session's bus knows nothing
# of that folder, and another build in the same session would answer under the same
# names: the suite gets a bus of its own beside it, which ends with the suite.
exec "$bin/kv-bus" -- "$bin/KorvaneManager2009" "$@"
