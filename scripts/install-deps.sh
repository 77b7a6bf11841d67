#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and fuzzers need.
# Idempotent; run as root (or with sudo available) on Debian 12.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    # a fast linker: the sanitized test programs take the default one most of a rebuild
    mold
    libssl-dev libsodium-dev libasio-dev libcli11-dev libspdlog-dev libfmt-dev
    libtomlplusplus-dev libbz2-dev libdbus-1-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # the compiler of the dev preset (sanitized tests) and of libFuzzer, whose C++23 support
    # covers std::expected from libstdc++ 12
    clang-19 libclang-rt-19-dev
    # the symbolizer the tsan preset points ThreadSanitizer at (LLVM 14's llvm-symbolizer)
    llvm
    # the bzip2 command-line tool, to cross-check resource compression in both directions
    bzip2
    # independent MessagePack implementation for cross-checks, run with the system python3
    python3 python3-msgpack
    # a SOCKS5 proxy that the TCP client's proxy hop is tested through; iproute2 for the
    # device-bound listener's test in a network namespace of its own
    microsocks iproute2
    # sysctl, which the AutoInterface namespace test sets its veth devices up with
    procps
    # the private message bus the D-Bus and BlueZ-client tests start
    dbus-daemon
)

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo -E "$0" "$@"
    fi
    echo "install-deps: must run as root" >&2
    exit 1
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
