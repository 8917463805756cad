#!/usr/bin/env bash
# Checks the manual page with both formatters that users read it with: any
# warning from either is a fault, since either may show the page broken.
set -euo pipefail
page=${1:-$(cd "$(dirname "$0")/.." && pwd)/tarvic.1}
status=0
out=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null) || status=1
if [ -n "$out" ]; then
    printf 'groff: %s\n' "$out"
    status=1
fi
out=$(mandoc -Tlint "$page" 2>&1) || status=1
if [ -n "$out" ]; then
    printf '%s\n' "$out"
    status=1
fi
exit $status
