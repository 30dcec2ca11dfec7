#!/usr/bin/env bash
# Builds everything the tests need with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-sanitize/ (or $KV_SANITIZE_BUILD_DIR); scripts/test-sanitizers.sh runs
# the tests on it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_SANITIZE_BUILD_DIR:-$here/build-sanitize}"
bash "$here/scripts/deps.sh" llvm
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DKV_SANITIZE=ON -DKV_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" "$@"
