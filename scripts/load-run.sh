#!/usr/bin/env bash
# A long load run of two peered propagation nodes (LoadRun in pelmard_e2e_tests): builds the
# release preset's pelmard, tessad and test program, then runs for PELMARD_LOAD_MINUTES minutes
# (10 by default) and prints the report. PELMARD_LOAD_DIR=DIR keeps the run's logs in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target pelmard tessad pelmard_e2e_tests
PELMARD_LOAD_MINUTES="${PELMARD_LOAD_MINUTES:-10}" \
    build/release/daemon/pelmard_e2e_tests --gtest_filter='LoadRun.*' "$@"
