#!/usr/bin/env bash
# Builds the benchmarks in an optimised build (no sanitizers) and runs them.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLV_BUILD_TESTS=OFF -DLV_BUILD_APP=OFF -DLV_BUILD_BENCH=ON
cmake --build build/bench
for b in build/bench/bench/*; do
  # The conversion tool is run by compare_dzsave.sh, not as a benchmark.
  [ "$(basename "$b")" = lumivex_convert ] && continue
  [ -x "$b" ] && [ -f "$b" ] && "$b" "$@"
done
