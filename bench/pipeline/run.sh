#!/usr/bin/env bash
# The table of the README's benchmark section: each job from a CSV file's path to the result in
# the client's hand (our Ingest + the job over a private bus) against Polars and DuckDB doing
# the same job from the same file, with peak memory. Medians of RUNS rounds; within a round
# every engine runs once, one after the other, so that machine load hits all alike. Our
# refinery does each job twice per round and the second is kept: a long-running service.
#
#   bench/pipeline/run.sh [ROWS] [RUNS]          (default 20000000 rows, 3 rounds)
#   BEFORE=/path/to/older/velkor-drell-refinery bench/pipeline/run.sh   adds that build's column
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rows=${1:-20000000}
runs=${2:-3}
build=$root/build/default
polars_dir=/tmp/velkor-polars-bench

cd "$root"
cmake --build --preset default -j4 --target pipeline_bench frame_bench velkor-drell-refinery >/dev/null
bench=$build/bench/pipeline/pipeline_bench
refinery=$build/velkor-drell-refinery/velkor-drell-refinery
if [[ ! -d $polars_dir/node_modules/nodejs-polars-linux-x64-gnu ]]; then
  mkdir -p "$polars_dir"
  (cd "$polars_dir" && npm install --silent --no-audit --no-fund --no-save \
    nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 >/dev/null 2>&1)
fi

scratch=$(mktemp -d /tmp/velkor-pipeline-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
csv=$scratch/data.csv
"$build/bench/frame/frame_bench" gen "$csv" "$rows"

peak_of() {  # command... -> "seconds peak_mb" from its one output line and /usr/bin/time
  local rss seconds
  rss=$(mktemp)
  seconds=$(/usr/bin/time -o "$rss" -f "%M" "$@" | tail -1)
  echo "$seconds $(( $(tail -1 "$rss") / 1024 ))"
  rm -f "$rss"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

jobs=(analyze correlation sql-group-by sql-filter)
declare -A label=([analyze]="statistics of one column (Analyze)"
  [correlation]="Pearson + Spearman (Correlation)"
  [sql-group-by]="SQL group-by flag: count, avg, max" [sql-filter]="SQL filter value > 12.5, all columns")
results=$scratch/results
for job in "${jobs[@]}"; do
  for ((round = 0; round < runs; ++round)); do
    echo "ours $job $("$bench" ours "$refinery" "$csv" "$job" 2 | tail -1)" >>"$results"
    if [[ -n ${BEFORE:-} ]]; then
      echo "before $job $("$bench" ours "$BEFORE" "$csv" "$job" 2 | tail -1)" >>"$results"
    fi
    echo "polars $job $(NODE_PATH=$polars_dir/node_modules peak_of node "$root/bench/pipeline/polars_jobs.js" "$job" "$csv")" >>"$results"
    echo "duckdb $job $(peak_of "$bench" duckdb "$csv" "$job")" >>"$results"
  done
done

figure() {  # engine job field(3 = seconds, 4 = peak MB) -> median
  awk -v e="$1" -v j="$2" -v f="$3" '$1 == e && $2 == j { print $f }' "$results" | median
}
echo
echo "$(uname -n): $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores," \
     "$(free -g | awk '/^Mem:/ { print $2 }') GB; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$(stat -c %s "$csv") bytes of CSV, $rows rows (id, name, value, flag); medians of $runs rounds"
echo
before_head=${BEFORE:+" before |"}
echo "| job | ours: Ingest + job over the bus |$before_head Polars | DuckDB | ours vs Polars |"
echo "|---|---|${BEFORE:+---|}---|---|---|"
for job in "${jobs[@]}"; do
  ours=$(figure ours "$job" 3)
  polars=$(figure polars "$job" 3)
  before=${BEFORE:+" $(printf '%.2f' "$(figure before "$job" 3)") s, $(figure before "$job" 4) MB peak |"}
  printf "| %s | %.2f s, %s MB peak |%s %.2f s, %s MB | %.2f s, %s MB | %.2fx |\n" "${label[$job]}" \
    "$ours" "$(figure ours "$job" 4)" "$before" "$polars" "$(figure polars "$job" 4)" \
    "$(figure duckdb "$job" 3)" "$(figure duckdb "$job" 4)" "$(echo "$polars / $ours" | bc -l)"
done
