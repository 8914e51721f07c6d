#!/usr/bin/env bash
# SQL over a ~1 GiB CSV (20M rows: id, name, value, flag): a group-by aggregate and a filter,
# through sql_job (mapped bytes -> result memory file), against DuckDB reading the CSV itself
# and against Polars SQL, in one run. Prints each engine's best time and the ratios.
#
#   bench/sql/run_sql_bench.sh [build-dir] [rows] [repeats]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
rows=${2:-20000000}
repeats=${3:-3}
polars_version=0.25.2

scratch=$(mktemp -d /dev/shm/velkor-sql-bench.XXXXXX)
polars_dir=/tmp/velkor-sql-bench-polars-$polars_version
trap 'rm -rf "$scratch"' EXIT

bench="$build/bench/sql/sql_bench"
generate="$build/bench/sql/sql_bench_generate"
[[ -x $bench && -x $generate ]] || { echo "build the default preset first ($bench)" >&2; exit 1; }

# The native part is an optional dependency that npm skips on Node older than the package asks
# for (it runs on Node 20 all the same), so it is named explicitly.
if [[ ! -d $polars_dir/node_modules/nodejs-polars-linux-x64-gnu ]]; then
  mkdir -p "$polars_dir"
  npm install --prefix "$polars_dir" --no-audit --no-fund --silent --no-save \
    "nodejs-polars@$polars_version" "nodejs-polars-linux-x64-gnu@$polars_version" >/dev/null 2>&1
fi

csv=$scratch/input.csv
"$generate" "$csv" "$rows"
echo "input: $rows rows, $(stat -c %s "$csv") bytes, $(nproc) processors"

declare -A queries=(
  [group_by]="SELECT name, count(*) AS n, sum(value) AS total, avg(value) AS mean FROM dataset GROUP BY name ORDER BY name"
  [filter]="SELECT id, name, value FROM dataset WHERE flag AND value > 990000"
)

run() {  # engine query-text -> "seconds bytes"
  case $1 in
    sql_job) "$bench" job "$csv" "$2" ;;
    duckdb) "$bench" duckdb "$csv" "$2" "$scratch/duckdb.csv" ;;
    polars) NODE_PATH=$polars_dir/node_modules node "$here/polars_query.js" "$csv" "$2" "$scratch/polars.csv" ;;
  esac
}

for name in group_by filter; do
  declare -A best=()
  declare -A size=()
  for ((i = 0; i < repeats; ++i)); do
    for engine in sql_job duckdb polars; do  # interleaved, so that machine load hits all alike
      read -r seconds bytes < <(run "$engine" "${queries[$name]}")
      size[$engine]=$bytes
      if [[ -z ${best[$engine]:-} ]] || awk "BEGIN{exit !($seconds < ${best[$engine]})}"; then
        best[$engine]=$seconds
      fi
    done
  done
  echo "$name: ${queries[$name]}"
  for engine in sql_job duckdb polars; do
    awk -v e="$engine" -v t="${best[$engine]}" -v b="${size[$engine]}" -v ours="${best[sql_job]}" \
      'BEGIN{printf "  %-8s best %7.3f s  result %9d bytes  time / sql_job %5.2fx\n", e, t, b, t / ours}'
  done
  unset best size
done
