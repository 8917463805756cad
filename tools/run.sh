#!/usr/bin/env bash
# Builds the emulator when needed and runs it with the options given. Only
# what building and running the program need is installed, and only the
# program is built, in BUILD_DIR (default: build-run). All of that is silent:
# its output goes to a log that is named only when a step fails, and then
# the script ends non-zero without running anything.
#   TARVIC_JOBS=N  build with N jobs (default: one per core)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-run}
jobs=${TARVIC_JOBS:-$(nproc)}
. "$root/tools/packages.sh"

# Whether this run installs or builds anything: the program missing, or
# older than any of its sources. That takes a while the first time, and a
# run that says nothing for half a minute looks hung.
needs_work() {
    [ -n "$(missing_packages "${BUILD_PACKAGES[@]}")" ] && return 0
    [ -x "$build/tarvic" ] || return 0
    [ -n "$(find "$root/src" "$root/CMakeLists.txt" -newer "$build/tarvic" -print -quit)" ]
}

mkdir -p "$build"
log=$build/setup.log
if needs_work; then
    echo "tarvic: installing build tools and building (first run only; log in ${log#"$root"/})" >&2
fi
: >"$log"
step() {
    if ! "$@" >>"$log" 2>&1; then
        echo "tarvic: set-up failed: $*" >&2
        echo "tarvic: its output is in $log" >&2
        exit 1
    fi
}
step install_packages "${BUILD_PACKAGES[@]}"
step cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_TESTS=OFF \
    -DTARVIC_BENCH=OFF
step cmake --build "$build" --target tarvic -j "$jobs"
exec "$build/tarvic" "$@"
