#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks. Arguments go to every benchmark
# program (e.g. --benchmark_filter=Token).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release
for b in build/release/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
