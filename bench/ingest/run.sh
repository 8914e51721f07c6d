#!/usr/bin/env bash
# Builds and runs the ingestion benchmark, then prints how ingest_file compares with cp into
# /dev/shm and with a plain read() into a memory file, measured in the same run.
# Usage: bench/ingest/run.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default -j4 --target bench_ingest >/dev/null

out="$(mktemp /tmp/velkor-ingest-bench.XXXXXX.json)"
trap 'rm -f "$out"' EXIT
./build/default/bench/ingest/bench_ingest --benchmark_out="$out" --benchmark_out_format=json "$@"

/usr/bin/python3 - "$out" <<'PY'
import json, re, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
times = {}
for r in runs:
    m = re.match(r"BM_(\w+)/(\d+)/", r["name"])
    if m:
        times[(m.group(1), int(m.group(2)))] = r["real_time"]
print()
print("time ratio: peer / ingest_file (above 1: ingest_file is faster)")
for size in sorted({s for _, s in times}):
    ingest = times.get(("IngestFile", size))
    if not ingest:
        continue
    for peer in ("CpToDevShm", "ReadIntoMemfd", "ReadWriteIntoMemfd", "IngestFileFreshEngine", "IngestFileMappingTier"):
        if (peer, size) in times:
            print(f"  {size:>10} bytes  {peer:<22} {times[(peer, size)] / ingest:6.2f}")
PY
