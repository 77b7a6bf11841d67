#!/usr/bin/env bash
# Where CI's time goes: the build time, the test time, the slowest tests and the slowest
# compile steps of a run of the dev preset.
#
#   scripts/ci-profile.sh [ctest args]    builds the dev preset from scratch in build/profile
#                                         (no compiler cache), runs the suite and reports
#   scripts/ci-profile.sh --report [DIR]  reports on DIR's last run (default build/dev, as left
#                                         by scripts/test.sh and CI)
#
# Pin it to see what a smaller machine would take: taskset -c 0,1 scripts/ci-profile.sh
set -euo pipefail
cd "$(dirname "$0")/.."

report() {
    local dir=$1
    if [ -f "$dir/ci-times" ]; then
        # shellcheck disable=SC1091
        . "$dir/ci-times"
        printf 'build %dm%02ds, tests %dm%02ds, total %dm%02ds on %s cores\n' \
            $((build_s / 60)) $((build_s % 60)) $((test_s / 60)) $((test_s % 60)) \
            $(((build_s + test_s) / 60)) $(((build_s + test_s) % 60)) "$cores"
        if [ -n "${gcc_check_s:-}" ]; then
            printf 'g++ check (scripts/gcc-check.sh) %dm%02ds\n' $((gcc_check_s / 60)) \
                $((gcc_check_s % 60))
        fi
    fi
    local log=$dir/Testing/Temporary/LastTest.log
    if [ -f "$log" ]; then
        echo "slowest tests (s):"
        awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Test time =/{printf "%8.2f  %s\n", $4, name}' \
            "$log" | sort -rn | awk 'NR <= 20'
        awk '/^Test time =/{n++; s+=$4} END{printf "%d tests, %.0f s of test time in all\n", n, s}' "$log"
    fi
    if [ -f "$dir/.ninja_log" ]; then
        echo "slowest compile and link steps, each as last built (s):"
        awk -F'\t' 'NR>1{t[$4]=($2-$1)/1000} END{for (k in t) printf "%8.1f  %s\n", t[k], k}' \
            "$dir/.ninja_log" | sort -rn | awk 'NR <= 10'
    fi
}

if [ "${1:-}" = "--report" ]; then
    report "${2:-build/dev}"
    exit 0
fi

dir=build/profile
rm -rf "$dir"
cmake --preset dev -B "$dir" >/dev/null
start=$SECONDS
cmake --build "$dir"
build_s=$((SECONDS - start))
start=$SECONDS
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || status=$?
test_s=$((SECONDS - start))
printf 'build_s=%d\ntest_s=%d\ncores=%d\n' "$build_s" "$test_s" "$(nproc)" >"$dir/ci-times"
report "$dir"
exit "$status"
