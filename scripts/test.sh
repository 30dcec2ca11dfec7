#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The database
# server tests run against a throwaway PostgreSQL cluster started here (stopped at
# the end, also on failure); without one they report themselves skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh"
source "$here/scripts/pgtestenv.sh"
cd "$build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j"$(nproc)" "$@"
