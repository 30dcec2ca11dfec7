#!/bin/bash
# Runs the feed benchmark of several builds in turn under the same load, so that their
# figures are taken side by side:
#   bench/dde/side_by_side.sh ROUNDS LOOPS label=path/to/kv_dde_bench ...
# LOOPS busy loops run on cores 2-7 for the whole run, as does every benchmark; each
# round runs each build once (FILTER, default BM_SeparateProcessesFeed/2) and prints
# one line per run with the load average at its start. Each run's full output is
# appended to side_by_side-<label>.log in the current folder. LOOP_NICE (default 0) runs
# the loops at that niceness: at 19 they yield to the feed at once, which tells the
# feed's own delays from its waits for a processor.
set -u
rounds=$1
loops=$2
shift 2
cores=${CORES:-2-7}
pids=()
for ((i = 0; i < loops; i++)); do
  taskset -c "$cores" nice -n "${LOOP_NICE:-0}" sh -c 'while :; do :; done' &
  pids+=($!)
done
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done' EXIT
sleep 2
for ((r = 1; r <= rounds; r++)); do
  for build in "$@"; do
    label=${build%%=*}
    bin=${build#*=}
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    out=$(taskset -c "$cores" env QT_QPA_PLATFORM=offscreen "$bin" --benchmark_filter="${FILTER:-BM_SeparateProcessesFeed/2}" 2>&1)
    echo "$out" >>"side_by_side-$label.log"
    echo "round $r $label, $loops busy loops, load $load:" \
      "$(grep -o 'p50 [0-9.]* ms, p99 [0-9.]* ms' <<<"$out" | head -1)," \
      "$(grep -o '[0-9]* updates/s inside' <<<"$out" | head -1)," \
      "last value $(grep -o 'slowest [0-9.]* ms' <<<"$out" | head -1);" \
      "$(grep -o 'processor time in the window:.*' <<<"$out" | head -1 | sed 's/processor time in the window: //')"
  done
done
