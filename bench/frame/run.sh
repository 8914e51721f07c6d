#!/usr/bin/env bash
# CSV read and Analyze of a generated 1 GiB CSV: our engine against DuckDB and Polars, same
# thread count, one run each, with peak memory. Usage: bench/frame/run.sh [BUILD_DIR] [THREADS]
# Polars (npm nodejs-polars) is installed into a scratch folder under /tmp, not into the tree.
set -euo pipefail
build=${1:-build/default}
threads=${2:-$(nproc)}
bench="$build/bench/frame/frame_bench"
here=$(cd "$(dirname "$0")" && pwd)
data=/tmp/velkor-frame-bench.csv
polars=/tmp/velkor-polars-bench
rows=${FRAME_BENCH_ROWS:-20000000}

[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }
trap 'rm -f "$data"' EXIT
"$bench" gen "$data" "$rows"
echo "data: $(stat -c %s "$data") bytes, $rows rows, $threads threads"

if [[ ! -d $polars/node_modules/nodejs-polars-linux-x64-gnu ]]; then
  mkdir -p "$polars"
  (cd "$polars" && npm install --silent --no-audit --no-fund \
    nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 >/dev/null)
fi

run() {  # prints the program's summary line and its peak memory
  local rss
  rss=$(mktemp)
  /usr/bin/time -o "$rss" -f "%M" "$@" | tr -d '\n'
  echo " peak_rss_mb=$(( $(tail -1 "$rss") / 1024 ))"
  rm -f "$rss"
}

results=$(mktemp)
for mode in read analyze; do
  run "$bench" "$mode" "$data" "$threads" | tee -a "$results"
  run "$bench" "duckdb-$mode" "$data" "$threads" | tee -a "$results"
  POLARS_MAX_THREADS=$threads NODE_PATH=$polars/node_modules \
    run node "$here/polars_analyze.js" "$mode" "$data" "$threads" | tee -a "$results"
done

seconds() { grep -E "^$1 " "$results" | sed -E 's/.*seconds=([0-9.]+).*/\1/'; }
for mode in read analyze; do
  ours=$(seconds "$mode")
  echo "$mode: DuckDB/ours = $(echo "scale=2; $(seconds "duckdb-$mode") / $ours" | bc)x," \
       "Polars/ours = $(echo "scale=2; $(seconds "polars-$mode") / $ours" | bc)x"
done
rm -f "$results"
