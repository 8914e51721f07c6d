#!/usr/bin/env bash
# Installs what is missing, builds everything (normal and ASan+UBSan builds) and runs every test.
# Usage: scripts/test.sh [--fast]   (--fast: the normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"
presets=(default asan)
if [ "${1:-}" = "--fast" ]; then presets=(default); fi

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
