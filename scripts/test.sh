#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The database
# server tests run against a throwaway PostgreSQL cluster started here (stopped at
# the end, also on failure); without one they report themselves skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh"
if [ -z "${KV_PG_TEST_HOST:-}" ]; then
  pgdir="$(mktemp -d /tmp/kvpg.XXXXXX)"
  trap 'bash "$here/scripts/pgcluster.sh" stop "$pgdir"' EXIT
  if env="$(bash "$here/scripts/pgcluster.sh" start "$pgdir")"; then eval "$env"
  else echo "No PostgreSQL test cluster: the database server tests are skipped."; fi
fi
cd "$build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j"$(nproc)" "$@"
