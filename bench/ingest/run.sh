#!/usr/bin/env bash
# Builds and runs the ingestion benchmark on generated CSV files in the page cache, and prints in
# one run: Ingest as a client sees it (path over the bus, sealed descriptor back) and ingest_file
# in process, against cp into /dev/shm, a plain read() into a memory file and Polars' CSV read of
# the same 1 GiB file, with the refinery's peak memory against Polars'.
# Polars (npm nodejs-polars) is installed into a scratch folder under /tmp, not into the tree.
# Usage: bench/ingest/run.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/ingest
threads=$(nproc)
polars=/tmp/velkor-polars-bench

cmake --preset default >/dev/null
cmake --build --preset default -j4 --target bench_ingest >/dev/null

data="$(mktemp -d /tmp/velkor-ingest-bench.XXXXXX)"
trap 'rm -rf "$data"' EXIT
big=$data/$((1 << 30)).csv
./build/default/bench/ingest/bench_ingest --generate "$big" $((1 << 30))
cat "$big" >/dev/null  # into the page cache, as for every peer

if [[ ! -d $polars/node_modules/nodejs-polars-linux-x64-gnu ]]; then
  mkdir -p "$polars"
  (cd "$polars" && npm install --silent --no-audit --no-fund --no-save \
    nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 >/dev/null 2>&1)
fi
best_polars=""
for _ in 1 2 3; do
  POLARS_MAX_THREADS=$threads NODE_PATH=$polars/node_modules /usr/bin/time -o "$data/rss" \
    -f "%M" node "$here/polars_read.js" "$big" "$threads" >"$data/polars"
  seconds=$(awk '{ print $2 }' "$data/polars")
  if [[ -z $best_polars ]] || awk -v a="$seconds" -v b="$best_polars" 'BEGIN { exit !(a < b) }'; then
    best_polars=$seconds
  fi
  polars_rss_kb=$(tail -1 "$data/rss")
done

VELKOR_INGEST_BENCH_DIR=$data ./build/default/bench/ingest/bench_ingest \
  --benchmark_out="$data/out.json" --benchmark_out_format=json "$@"

/usr/bin/python3 - "$data/out.json" "$best_polars" "$polars_rss_kb" "$(stat -c %s "$big")" "$threads" <<'PY'
import json, re, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
polars_s, polars_rss, big, threads = float(sys.argv[2]), int(sys.argv[3]) * 1024, int(sys.argv[4]), sys.argv[5]
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
times, peaks = {}, {}
for r in runs:
    m = re.match(r"BM_(\w+)/(\d+)/", r["name"])
    if m and "error_occurred" not in r:
        key = (m.group(1), int(m.group(2)))
        times[key] = r["real_time"] * unit[r["time_unit"]]
        if "peak_rss_mb" in r:
            peaks[key] = r["peak_rss_mb"]
print()
print(f"{threads} processors; seconds per call, and peer / ours (above 1: ours is faster)")
for size in sorted({s for _, s in times}):
    for ours in ("IngestOverBus", "IngestFile"):
        t = times.get((ours, size))
        if not t:
            continue
        nbytes = big if size == 1 << 30 else size
        line = f"  {size:>10} {ours:<14} {t:9.4f} s {nbytes / t / 1e9:6.2f} GB/s |"
        for peer in ("CpToDevShm", "ReadIntoMemfd", "ReadWriteIntoMemfd"):
            if (peer, size) in times:
                line += f" {peer} {times[(peer, size)] / t:5.2f}"
        if size == 1 << 30:
            line += f" Polars {polars_s / t:5.2f}"
        print(line)
print(f"  Polars read of the {big}-byte file: {polars_s:.4f} s ({big / polars_s / 1e9:.2f} GB/s), "
      f"peak RSS {polars_rss / 1e6:.0f} MB")
for (name, size), mb in sorted(peaks.items()):
    print(f"  refinery peak RSS after {name}/{size}: {mb:.0f} MB")
PY
