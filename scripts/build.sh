#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KV_BUILD_DIR); KV_BENCHMARKS=OFF
# leaves the benchmarks out (CI: the tests do not use them). --configure-only installs
# what is missing and configures, and builds nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$here/build}"
configure_only=""
if [ "${1:-}" = --configure-only ]; then
  configure_only=1
  shift
fi
bash "$here/scripts/deps.sh"
echo "Configuring the build in $build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KV_BUILD_TYPE:-Release}" -DKV_BENCHMARKS="${KV_BENCHMARKS:-ON}" >/dev/null
[ -z "$configure_only" ] || exit 0
cmake --build "$build" -j"$(nproc)" "$@"
