#!/usr/bin/env bash
# The run command in a build directory of its own: the first run, which
# builds, says so in one line on standard error and then runs the program;
# a second run, with nothing to build, shows the program's output alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
notice="tarvic: installing build tools and building (first run only; log in "

BUILD_DIR=$dir/build bash "$root/tools/run.sh" -h >"$dir/out1" 2>"$dir/err1" || true
if ! grep -qF "$notice" "$dir/err1"; then
    echo "first run: no notice on standard error:"; cat "$dir/err1"; exit 1
fi
[ "$(grep -cF "$notice" "$dir/err1")" -eq 1 ] || { echo "first run: notice repeated"; exit 1; }
grep -q '^Usage: tarvic' "$dir/err1" "$dir/out1" || { echo "first run: program did not run"; exit 1; }
[ -x "$dir/build/tarvic" ] || { echo "first run: nothing built"; exit 1; }

BUILD_DIR=$dir/build bash "$root/tools/run.sh" -h >"$dir/out2" 2>"$dir/err2" || true
if grep -qF "$notice" "$dir/err2"; then
    echo "second run: notice given with nothing to build"; exit 1
fi
grep -q '^Usage: tarvic' "$dir/err2" "$dir/out2" || { echo "second run: program did not run"; exit 1; }
echo "run command: notice on the building run only"
