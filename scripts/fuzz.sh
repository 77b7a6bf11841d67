#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh TARGET SECONDS     e.g. scripts/fuzz.sh fuzz_packet 60
#   scripts/fuzz.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
if [ "${1:-}" = "--list" ] || [ $# -lt 1 ]; then
    ls build/fuzz/fuzz/ | grep '^fuzz_' || true
    exit 0
fi
target=$1
seconds=${2:-60}
corpus=fuzz/corpus/$target
mkdir -p "$corpus" fuzz/artifacts
# Committed seeds (inputs that once found a fault) are read along with the working corpus;
# new inputs go to the working corpus only.
seeds=()
if [ -d "fuzz/seeds/$target" ]; then seeds=("fuzz/seeds/$target"); fi
exec "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=fuzz/artifacts/ "$corpus" "${seeds[@]}"
