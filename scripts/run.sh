#!/usr/bin/env bash
# Runs a propagation node on this host: tessad serving a shared instance of its own
# ("pelmard-run", so that it does not clash with a stack daemon already running here), and
# pelmard attached to it. Ctrl-C, or SIGTERM from a supervisor or `kill`, stops pelmard first,
# so that it stores what it has accepted, then tessad.
#
#   scripts/run.sh [STATE_DIR]   STATE_DIR defaults to ${XDG_STATE_HOME:-$HOME/.local/state}/pelmard
#
# STATE_DIR/tessad is tessad's configuration directory (add interfaces to its "config"), and
# STATE_DIR/pelmard is pelmard's (its config, identity and message store). The release preset
# is built when its binaries are missing or older than the sources; PELMARD_BUILD_DIR names
# another build directory to take them from instead (nothing is built then).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state="${1:-${XDG_STATE_HOME:-$HOME/.local/state}/pelmard}"
umask 077

say() { printf 'run.sh: %s\n' "$*" >&2; }

if [[ -n "${PELMARD_BUILD_DIR:-}" ]]; then
    build="$PELMARD_BUILD_DIR"
else
    build="$root/build/release"
    stale=""
    for bin in "$build/daemon/pelmard" "$build/tessad/tessad"; do
        if [[ ! -x "$bin" ]] ||
            [[ -n "$(find "$root" -path "$root/build" -prune -o \
                \( -name '*.cpp' -o -name '*.hpp' -o -name 'CMakeLists.txt' -o -name '*.cmake' \
                -o -name 'CMakePresets.json' \) -newer "$bin" -print -quit)" ]]; then
            stale=1
        fi
    done
    if [[ -n "$stale" ]]; then
        say "building the release preset into $build"
        "$root/scripts/install-deps.sh" >&2
        (cd "$root" && { [[ -f "$build/CMakeCache.txt" ]] || cmake --preset release >&2; } &&
            cmake --build --preset release --target pelmard tessad >&2)
    fi
fi
pelmard="$build/daemon/pelmard"
tessad="$build/tessad/tessad"
for bin in "$pelmard" "$tessad"; do
    if [[ ! -x "$bin" ]]; then
        say "$bin is missing"
        exit 1
    fi
done

say "state directory $state"
mkdir -p "$state/tessad" "$state/pelmard"
if [[ ! -e "$state/tessad/config" ]]; then
    cat >"$state/tessad/config" <<'CONFIG'
# Written by scripts/run.sh: the shared instance pelmard joins, with no interfaces yet. Add
# them under [interfaces], for example a TCP client to another node:
#
# [interfaces]
#   [[a tcp peer]]
#     type = TCPClientInterface
#     target_host = 192.0.2.1
#     target_port = 4242
[galden]
  share_instance = Yes
  instance_name = pelmard-run
CONFIG
    say "wrote $state/tessad/config"
fi

# Each daemon gets a session of its own, so that the terminal's Ctrl-C reaches only this
# script, which then stops them in order.
stopping=""
trap 'stopping=1' INT TERM
tessad_pid=""
pelmard_pid=""
# Should the script itself fail, the daemons go with it.
trap 'for pid in $pelmard_pid $tessad_pid; do kill -INT "$pid" 2>/dev/null || true; done' EXIT
setsid "$tessad" --config "$state/tessad" &
tessad_pid=$!
setsid "$pelmard" --config "$state/pelmard" --gnsconfig "$state/tessad" &
pelmard_pid=$!
say "tessad (pid $tessad_pid) and pelmard (pid $pelmard_pid) started; Ctrl-C or SIGTERM stops both"

# Until Ctrl-C (or SIGTERM), or until one of them ends on its own.
declare -A status=()
while [[ -z "$stopping" ]]; do
    ended=""
    code=0
    wait -n -p ended "$pelmard_pid" "$tessad_pid" || code=$?
    if [[ -n "${ended:-}" ]]; then
        status[$ended]=$code
        break
    fi
done

# pelmard first: it stores what it has accepted while tessad still carries its links.
stop() {
    if [[ -z "${status[$1]+set}" ]]; then
        kill -INT "$1" 2>/dev/null || true
        local code
        # A second Ctrl-C interrupts only this wait, not the daemon's drain.
        while :; do
            code=0
            wait "$1" || code=$?
            kill -0 "$1" 2>/dev/null || break
        done
        status[$1]=$code
    fi
}
stop "$pelmard_pid"
stop "$tessad_pid"
trap - EXIT
pelmard_status=${status[$pelmard_pid]}
tessad_status=${status[$tessad_pid]}
say "pelmard exited with status $pelmard_status, tessad with status $tessad_status"
if [[ -z "$stopping" && $pelmard_status -eq 0 && $tessad_status -eq 0 ]]; then
    # One of them ended on its own, which neither should.
    exit 1
fi
exit $((pelmard_status != 0 ? pelmard_status : tessad_status))
