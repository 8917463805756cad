#!/usr/bin/env bash
# Sets everything up and runs the whole test suite twice: a normal build, and
# a build with AddressSanitizer and UBSan that stops at the first error; then
# runs every fuzz target for a few seconds (tools/fuzz.sh). Ends non-zero when
# any test fails or any fuzz target finds something. The set-up leaves the
# NIS services that the test tools bring disabled and stopped on the host.
#   TARVIC_JOBS=N  build and test with N jobs (default: one per core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TARVIC_JOBS:-$(nproc)}
export TARVIC_JOBS=$jobs
# Most tests wait on sockets and timers rather than compute: twice as many
# at once as there are jobs keeps the cores busy, and on two cores cuts the
# suite's time nearly in half. TARVIC_TEST_JOBS sets it apart.
test_jobs=${TARVIC_TEST_JOBS:-$((jobs * 2))}

# As root the NIS test can always build its sandbox: a skip would hide a fault.
if [ "$(id -u)" -eq 0 ]; then
    export TARVIC_NIS_REQUIRED=1
fi

BUILD_DIR="$root/build" "$root/tools/setup.sh"
(cd "$root/build" && ctest --output-on-failure -j "$test_jobs")

(
    export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    # A sanitized test program is slow to start: in shards, each starts a
    # few times rather than once a test.
    export TARVIC_TEST_SHARDS=$((test_jobs * 3))
    BUILD_DIR="$root/build-sanitize" TARVIC_SANITIZE=1 "$root/tools/setup.sh"
    # The tests labelled "once" build a copy of their own from the sources
    # or package the normal build: the sanitizers' build would only repeat
    # them.
    cd "$root/build-sanitize" && ctest --output-on-failure -j "$test_jobs" -LE once
)

# Two seconds a target keeps them all within about a minute on two cores,
# with their build, and the whole command near ten minutes there.
BUILD_DIR="$root/build-fuzz" "$root/tools/fuzz.sh" 2
