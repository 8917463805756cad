#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build tarvic and run its tests and
# benchmarks: installs the Debian packages that are missing (as root, or
# through sudo), leaves the NIS services those bring disabled and stopped,
# then configures and builds BUILD_DIR (default: build). Safe to run again.
#   TARVIC_SANITIZE=1  configure with AddressSanitizer and UBSan, without benchmarks
#   TARVIC_JOBS=N      build with N jobs (default: one per core)
#   TARVIC_TEST_SHARDS=N  run each test program as N processes (default 0: a test a process)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${TARVIC_JOBS:-$(nproc)}
. "$root/tools/packages.sh"

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" >&2
quiet_nis_services

sanitize=OFF
bench=ON
if [ "${TARVIC_SANITIZE:-0}" = 1 ]; then
    # The benchmarks measure the plain build; a sanitized copy measures nothing.
    sanitize=ON
    bench=OFF
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_SANITIZE=$sanitize \
    -DTARVIC_TEST_SHARDS="${TARVIC_TEST_SHARDS:-0}" \
    -DTARVIC_BENCH=$bench >&2
cmake --build "$build" -j "$jobs" >&2
