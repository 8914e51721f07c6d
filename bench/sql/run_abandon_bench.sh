#!/usr/bin/env bash
# What a query given up at its time limit still costs the refinery: for each trigger, a fresh
# refinery on a private bus, one SqlQuery, and the refinery's CPU seconds and peak resident
# memory from the call until AFTER_S seconds after the reply (sql_abandon_bench), then a small
# query. BEFORE=path/to/an/older/velkor-drell-refinery runs that build too, trigger by trigger.
#
#   bench/sql/run_abandon_bench.sh [build-dir] [limit-ms, or - for the refinery's own 10 s] [after-s]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
limit=${2:--}
after=${3:-5}
bench=$build/bench/sql/sql_abandon_bench
refinery=$build/velkor-drell-refinery/velkor-drell-refinery
[[ -x $bench && -x $refinery ]] || { echo "build the default preset first ($bench)" >&2; exit 1; }

echo "$(nproc) processors; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for trigger in repeat unsplit range; do
  echo "== current build"
  "$bench" "$refinery" "$trigger" "$limit" "$after" 2>/dev/null
  if [[ -n ${BEFORE:-} ]]; then
    echo "== $BEFORE"
    "$bench" "$BEFORE" "$trigger" "$limit" "$after" 2>/dev/null
  fi
done
