#!/usr/bin/env bash
# Builds and runs the hub benchmark: the pipeline Ingest -> SqlQuery -> TavrenCrunch from a client
# through the hub against the same three calls made directly, on a generated 1 GiB CSV and on a
# 1 KB one, with the time of each node. The data is generated under /dev/shm and removed.
# Usage: bench/hub/run.sh   (VELKOR_BENCH_CSV_BYTES overrides the large size)
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default -j4 --target bench_hub >/dev/null
./build/default/bench/hub/bench_hub "$@"
