#!/usr/bin/env bash
# g++'s part of CI. The dev preset builds and tests with clang at -O0 under sanitizers, while
# scripts/run.sh and scripts/bench.sh build the release preset with g++ -O2, whose faster code
# runs a simulation's clock out sooner against the threads it waits for. This builds, with the
# release preset's optimisation (without its debug information) and the dev preset's warnings as
# errors, the libraries and the test programs in `optimised` below, and runs their tests; every
# other source of the release preset, benchmarks included, it has g++ check with its front end
# only (-fsyntax-only). The unity groups of the dev preset keep both within CI's budget: about
# 10 minutes on two cores, where an optimised build of every program with all its tests takes
# about 20.
#
#   scripts/gcc-check.sh [BUILD_DIR]    BUILD_DIR defaults to build/gcc-check
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/gcc-check}
# The programs whose tests hold a simulated clock while real threads work.
optimised=(pelmard_tests vorlane_umbel_tests)

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DPELMARD_UNITY=ON -DPELMARD_BENCH=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

start=$SECONDS
cmake --build "$dir" --target "${optimised[@]}"
echo "gcc-check: optimised build of ${optimised[*]} in $((SECONDS - start)) s"

start=$SECONDS
ninja -C "$dir" -t commands "${optimised[@]}" >"$dir/optimised-commands"
python3 - "$dir/compile_commands.json" "$dir/optimised-commands" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

def output_of(args):
    return args[args.index("-o") + 1] if "-o" in args else None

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

# What the optimised build compiled already, with the same warnings as errors.
built = set()
for line in open(sys.argv[2]):
    try:
        built.add(output_of(shlex.split(line)))
    except ValueError:
        pass
entries = [e for e in json.load(open(sys.argv[1]))
           if output_of(shlex.split(e["command"])) not in built]
version = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout
print(f"gcc-check: {len(entries)} more translation units with {version.splitlines()[0]}",
      flush=True)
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
echo "gcc-check: front-end check in $((SECONDS - start)) s"

start=$SECONDS
pattern=$(IFS='|' && echo "${optimised[*]}")
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -R "^($pattern):"
echo "gcc-check: tests of the optimised build in $((SECONDS - start)) s"
