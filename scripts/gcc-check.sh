#!/usr/bin/env bash
# The dev preset builds and tests with clang; scripts/run.sh and scripts/bench.sh build the
# release preset with g++. This checks, in a fraction of a g++ build's time, that g++ accepts
# every source of that preset, benchmarks and tests included, without a warning: its front end
# only (-fsyntax-only), over the unity groups of the dev preset, with its warnings as errors.
#
#   scripts/gcc-check.sh [BUILD_DIR]    BUILD_DIR defaults to build/gcc-check
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/gcc-check}

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DPELMARD_UNITY=ON -DPELMARD_BENCH=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

python3 - "$dir/compile_commands.json" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

def syntax_only(entry):
    # The translation unit's own command without the files it would write.
    args, skip = [], False
    for a in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD"):
            args.append(a)
    run = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"],
                         capture_output=True, text=True)
    return entry["file"], run.returncode, run.stdout + run.stderr

entries = json.load(open(sys.argv[1]))
version = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout
print(f"gcc-check: {len(entries)} translation units with {version.splitlines()[0]}", flush=True)
failed = 0
with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
    for name, status, output in pool.map(syntax_only, entries):
        if status != 0 or output:
            failed += 1
            print(f"gcc-check: {name}\n{output}", file=sys.stderr)
if failed:
    sys.exit(f"gcc-check: g++ rejected or warned about {failed} translation unit(s)")
print("gcc-check: g++ accepts every source")
PY
