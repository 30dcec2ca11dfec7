#!/usr/bin/env bash
# Builds the test programs whose work runs on threads beside the window's (the report
# views' fills on their workers, the rate calls, and the rate source, DDE and quote
# servers they start over the bus) with ThreadSanitizer into build-tsan/ (or
# $KV_TSAN_BUILD_DIR) and runs them. Fails on any report, also from the programs the
# tests start: every report is written to a log folder that must stay empty, one file
# per process ("tsan.<pid>"). The toolkit's libraries are not built with the sanitizer:
# what they do inside (their own locks and queues among it) is left out through
# .ci/sanitizers/tsan.supp, never a race that names the suite's own code.
# Arguments are passed on to ctest (such as -R to run one of them).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_TSAN_BUILD_DIR:-$here/build-tsan}"
programs=(kv_analysis_views_test kv_analysis_dayviews_test kv_analysis_cashflow_test kv_analysis_profitloss_test
  kv_profit_views_test kv_report_views_test kv_printed_windows_test kv_pg_windows_test
  kv_analysis_profitloss_bus_test kv_outage_bus_test kv_stalledbus_bus_test)
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DKV_TSAN=ON -DKV_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" kv_tsan_plainfork
source "$here/scripts/pgtestenv.sh"

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$here/.ci/sanitizers/tsan.supp:print_suppressions=0:second_deadlock_stack=1:halt_on_error=0"
export QT_QPA_PLATFORM=offscreen
# Processes are started with a plain fork: the toolkit's vfork-like starts would break
# the checker's state of the thread that starts one (tests/support/tsan_plainfork.c).
export LD_PRELOAD="$build/testplugins/libkv_tsan_plainfork.so${LD_PRELOAD:+ $LD_PRELOAD}"

status=0
names="$(IFS='|'; echo "${programs[*]}")"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -R "^($names)\$" "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
