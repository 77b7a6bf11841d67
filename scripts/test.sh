#!/usr/bin/env bash
# Installs the dependencies, builds the dev preset (sanitizers on, warnings as errors) and
# runs every test. Extra arguments go to ctest (e.g. -R Packet).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
start=$SECONDS
cmake --build --preset dev
build_s=$((SECONDS - start))
start=$SECONDS
ctest --test-dir build/dev --output-on-failure -j "$(nproc)" "$@"
# For scripts/ci-profile.sh --report.
printf 'build_s=%d\ntest_s=%d\ncores=%d\n' "$build_s" $((SECONDS - start)) "$(nproc)" \
    >build/dev/ci-times
