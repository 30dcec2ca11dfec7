#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KV_BUILD_DIR); KV_BENCHMARKS=OFF
# leaves the benchmarks out (CI: the tests do not use them).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$here/build}"
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KV_BUILD_TYPE:-Release}" -DKV_BENCHMARKS="${KV_BENCHMARKS:-ON}" >/dev/null
cmake --build "$build" -j"$(nproc)" "$@"
