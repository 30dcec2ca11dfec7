#!/usr/bin/env bash
# Builds everything the tests need with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-sanitize/ (or $KV_SANITIZE_BUILD_DIR: scripts/build-sanitizers.sh) and
# runs every test. Fails on any report, also from the programs the tests start
# (servers, bus-started programs): every report is written to a log folder that must
# stay empty, one file per process named after its program ("asan.KMDDEAPI.<pid>"),
# every frame symbolized (the toolkit's libraries by their symbol tables:
# llvm-symbolizer).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_SANITIZE_BUILD_DIR:-$here/build-sanitize}"
bash "$here/scripts/build-sanitizers.sh"
source "$here/scripts/pgtestenv.sh"

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$here/.ci/sanitizers"
symbolizer="$(command -v llvm-symbolizer)"
# No fast_unwind_on_malloc here: a program that needs full stacks for its
# suppressions sets it itself (kv_sanitize_full_unwind), and the environment would win.
common="log_exe_name=1:symbolize=1:external_symbolizer_path=$symbolizer"
export ASAN_OPTIONS="log_path=$reports/asan:$common:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:$common:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export ASAN_SYMBOLIZER_PATH="$symbolizer"
export QT_QPA_PLATFORM=offscreen

status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  for f in "$reports"/*; do
    # asan.<program>.<pid>
    name="$(basename "$f")"
    program="${name#*.}"
    echo "==== ${program%.*} (process ${name##*.}): $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
