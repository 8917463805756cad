#!/usr/bin/env bash
# A soak run: at least a million mixed datagrams under every impairment,
# with conservation checked at the end and the relay's memory sampled every
# 10 s. Not a timed test; run it by hand:
#   bash tools/soak.sh [datagrams [rate]]     (defaults 1000000 and 20000/s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake --build "$build" --target tarvic soak >/dev/null
exec "$build/tools/soak" "$build/tarvic" "${1:-1000000}" "${2:-20000}"
