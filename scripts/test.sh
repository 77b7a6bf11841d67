#!/usr/bin/env bash
# Installs the dependencies, builds the dev preset (sanitizers on, warnings as errors) and
# runs every test. Extra arguments go to ctest (e.g. -R Packet).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --test-dir build/dev --output-on-failure -j "$(nproc)" "$@"
