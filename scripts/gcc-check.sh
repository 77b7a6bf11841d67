#!/usr/bin/env bash
# The dev preset builds and tests with clang; scripts/run.sh and scripts/bench.sh build the
# release preset with g++. This checks, in a fraction of a g++ build's time, that g++ accepts
# every source of that preset without a warning: its front end only (-fsyntax-only), over the
# unity groups of the dev preset, with the dev preset's warnings as errors.
#
#   scripts/gcc-check.sh [BUILD_DIR]    BUILD_DIR defaults to build/gcc-check
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/gcc-check}

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DPELMARD_UNITY=ON -DPELMARD_BENCH=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# One line per translation unit: its directory, then its command with -fsyntax-only in place of
# the object it would write.
python3 - "$dir/compile_commands.json" >"$dir/syntax-commands" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if a in ("-c", "-MD"):
            continue
        out.append(a)
    out += ["-fsyntax-only", entry["file"]] if entry["file"] not in out else ["-fsyntax-only"]
    print(shlex.quote(entry["directory"]) + "\t" + shlex.join(out))
PY

count=$(wc -l <"$dir/syntax-commands")
echo "gcc-check: $count translation units with $(g++ --version | head -1)"
status=0
tr '\n' '\0' <"$dir/syntax-commands" |
    xargs -0 -P "$(nproc)" -n 1 bash -c 'cd "${1%%	*}" && eval "${1#*	}"' _ || status=$?
if [ "$status" -ne 0 ]; then
    echo "gcc-check: g++ rejected or warned about a source above" >&2
    exit 1
fi
echo "gcc-check: g++ accepts every source"
