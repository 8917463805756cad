#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UBSan) in BUILD_DIR (default: build-fuzz) and runs each one in turn for
# SECONDS (default 60), then prints the executions of each. Ends non-zero when
# any target finds a crash, a sanitizer report, a failed check, a leak or a
# hang; its input is saved under BUILD_DIR/fuzz-runs/TARGET/ and the report is
# printed. The corpus each run grows is kept there too, so a later run goes
# on from it; the seeds in fuzz/corpus/ are never written.
#
#   tools/fuzz.sh [SECONDS]
#   TARVIC_JOBS=N  build with N jobs (default: one per core)
#
# Every target enters a private network with only loopback before its first
# input, so no name lookup leaves the machine (root, or a user namespace).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
jobs=${TARVIC_JOBS:-$(nproc)}
seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: tools/fuzz.sh [SECONDS per target]" >&2
    exit 2
fi
. "$root/tools/packages.sh"

install_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" >&2
# -O1 and no NDEBUG: the modules' own assertions stay in.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTARVIC_FUZZ=ON -DTARVIC_TESTS=OFF \
    -DTARVIC_BENCH=OFF >&2
cmake --build "$build" -j "$jobs" >&2

# Leaks count as findings; UBSan stops at its first report.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

targets=()
while IFS= read -r line; do
    [ -n "$line" ] && targets+=("$line")
done <"$build/fuzz/targets.txt"
if ((${#targets[@]} == 0)); then
    echo "fuzz: no targets in $build/fuzz/targets.txt" >&2
    exit 1
fi

failed=()
summary=()
for name in "${targets[@]}"; do
    work=$build/fuzz-runs/$name
    mkdir -p "$work/corpus" "$work/artifacts"
    log=$work/last.log
    echo "fuzz: $name for $seconds s" >&2
    # -close_fd_mask=3: the parsers' own messages go to /dev/null, while
    # libFuzzer and the sanitizers report on a copy of standard error.
    status=0
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 -dict="$root/fuzz/$name.dict" \
        -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$name" \
        >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if ((status != 0)) || [ -z "$runs" ]; then
        echo "fuzz: $name FAILED (status $status); its report:" >&2
        # From the first report line on, without libFuzzer's progress lines.
        grep -v -E '^#[0-9]+|^INFO:' "$log" |
            sed -n '/ERROR\|fuzz check failed\|WARNING/,$p' | head -n 150 >&2
        ls -l "$work/artifacts" >&2
        failed+=("$name")
        summary+=("$(printf '%-12s %12s  FAILED, see %s' "$name" "${runs:-?}" "$log")")
        continue
    fi
    units=$(find "$work/corpus" -type f | wc -l)
    summary+=("$(printf '%-12s %12s  %6d/s  corpus %d' "$name" "$runs" $((runs / seconds)) "$units")")
done

echo "fuzz: executions per target (${seconds} s each):"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
    echo "fuzz: findings in ${failed[*]}" >&2
fi
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
