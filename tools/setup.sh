#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build tarvic and run its tests:
# installs the Debian packages that are missing (as root, or through sudo),
# then configures and builds BUILD_DIR (default: build). Safe to run again.
#   TARVIC_SANITIZE=1  configure with AddressSanitizer and UBSan, without benchmarks
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

packages=(
    g++ cmake make pkg-config
    libgtest-dev libbenchmark-dev libnsl-dev libtirpc-dev
    # the tests: namespaces, a real NIS server (rpcbind needs the services
    # list of netbase), a plain relay to compare with
    util-linux mount hostname netbase iproute2 rpcbind ypserv ypbind-mt yp-tools socat
    # the captures of a run, read back as a user would read them
    tshark
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    echo "setup: installing ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    # The NIS packages must not start their services on the host.
    printf '#!/bin/sh\nexit 101\n' > /tmp/tarvic-policy-rc.d
    chmod +x /tmp/tarvic-policy-rc.d
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        "${sudo[@]}" cp /tmp/tarvic-policy-rc.d /usr/sbin/policy-rc.d
        trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
fi

sanitize=OFF
bench=ON
if [ "${TARVIC_SANITIZE:-0}" = 1 ]; then
    # The benchmarks measure the plain build; a sanitized copy measures nothing.
    sanitize=ON
    bench=OFF
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_SANITIZE=$sanitize \
    -DTARVIC_BENCH=$bench >&2
cmake --build "$build" -j "$(nproc)" >&2
