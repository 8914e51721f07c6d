#!/usr/bin/env bash
# Runs the correlation benchmark against DuckDB and Polars on one generated data set and prints
# each peer's time as a ratio to ours. Usage: bench/correlate/run.sh [rows] [repeats]
set -euo pipefail
rows=${1:-10000000}
repeats=${2:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=$root/build/default/bench/correlate/correlate_bench
polars_dir=/tmp/velkor-polars-bench
data_dir=$(mktemp -d /dev/shm/velkor-correlate-bench.XXXXXX)
trap 'rm -rf "$data_dir"' EXIT

cd "$root"
cmake --build --preset default --target correlate_bench >/dev/null
if [ ! -d "$polars_dir/node_modules/nodejs-polars-linux-x64-gnu" ]; then
  mkdir -p "$polars_dir"
  (cd "$polars_dir" && npm install --silent --no-audit --no-fund --no-save \
    nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 >/dev/null 2>&1)
fi

csv=$data_dir/data.csv
"$bench" "$csv" "$rows" "$repeats" >"$data_dir/times"
NODE_PATH=$polars_dir/node_modules node "$root/bench/correlate/polars_peer.js" "$csv" "$repeats" \
  >>"$data_dir/times" 2>"$data_dir/polars.log"

echo "rows: $rows, best of $repeats, $(nproc) processors"
awk '{ t[$1] = $2 } END {
  split("crunch spearman pearson", measures, " ")
  for (i = 1; i <= 3; i++) {
    m = measures[i]
    printf "%-9s ours %7.3f s | duckdb %7.3f s (x%.2f) | polars %7.3f s (x%.2f)\n", m,
      t["ours_" m], t["duckdb_" m], t["duckdb_" m] / t["ours_" m],
      t["polars_" m], t["polars_" m] / t["ours_" m]
  }
  printf "(of our crunch time, %.3f s is the CSV read)\n", t["ours_read"]
  print "(x = peer time / our time; above 1 means we are faster)"
}' "$data_dir/times"
