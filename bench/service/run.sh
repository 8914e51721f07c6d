#!/usr/bin/env bash
# Builds and runs the service benchmark, then prints the two ratios measured in the same run:
# Analyze round trip without arena / with arena, and Ingest + CrunchAndCorrelate / the fused
# IngestCrunchCorrelate (above 1: the first-named path is slower).
# Usage: bench/service/run.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default -j4 --target bench_service velkor-drell-refinery >/dev/null

out="$(mktemp /tmp/velkor-service-bench.XXXXXX.json)"
trap 'rm -f "$out"' EXIT
./build/default/bench/service/bench_service --benchmark_out="$out" --benchmark_out_format=json "$@"

/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {r["name"]: r["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[r["time_unit"]]
        for r in json.load(open(sys.argv[1]))["benchmarks"]}
def ratio(a, b):
    if runs.get(a) and runs.get(b):
        print(f"{a} / {b}: {runs[a] / runs[b]:.2f}  ({runs[a]*1e3:.3f} ms vs {runs[b]*1e3:.3f} ms)")
print()
ratio("BM_AnalyzeRoundTrip/arena:0/min_time:2.000/real_time", "BM_AnalyzeRoundTrip/arena:1/min_time:2.000/real_time")
ratio("BM_IngestThenCrunch/iterations:1/real_time", "BM_IngestCrunchCorrelate/iterations:1/real_time")
PY
