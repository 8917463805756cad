#!/usr/bin/env bash
# Sets everything up and runs the emulator with the options given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
exec "${BUILD_DIR:-$root/build}/tarvic" "$@"
