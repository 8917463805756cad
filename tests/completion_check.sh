#!/usr/bin/env bash
# The bash completion against the program's own option table: every long
# option that src/cmdline.cpp declares and every letter of its getopt string
# is offered, and the file options complete file names in each form a shell
# splits them into.
#
# usage: completion_check.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
failures=0
bad() {
    echo "completion: $*" >&2
    failures=$((failures + 1))
}

# shellcheck source=../tools/completion/tarvic.bash
. "$src/tools/completion/tarvic.bash"

# Completes the words given, the last being the one under the cursor, and
# prints what is offered, a line each.
offered() {
    COMP_WORDS=(tarvic "$@")
    COMP_CWORD=$#
    COMP_LINE="tarvic $*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvic tarvic "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
}

# The option table, as "name kind" lines.
table=$(sed -n 's/^ *{"\([a-z-]*\)", *\([a-z]*_argument\),.*/\1 \2/p' "$src/src/cmdline.cpp")
[ "$(printf '%s\n' "$table" | wc -l)" -ge 10 ] || { echo "completion: no option table read"; exit 1; }
longs=$(offered --)
while read -r name kind; do
    case $kind in
    required_argument) forms=("--$name=") ;;
    no_argument) forms=("--$name") ;;
    optional_argument) forms=("--$name" "--$name=") ;;
    esac
    for form in "${forms[@]}"; do
        grep -qxF -- "$form" <<<"$longs" || bad "'$form' is not offered for --"
    done
done <<<"$table"

letters=$(sed -n 's/.*getopt_long(argc, argv, "\([^"]*\)".*/\1/p' "$src/src/cmdline.cpp")
[ -n "$letters" ] || { echo "completion: no getopt string read"; exit 1; }
shorts=$(offered -)
for ((i = 0; i < ${#letters}; i++)); do
    c=${letters:i:1}
    [ "$c" = : ] && continue
    grep -qxF -- "-$c" <<<"$shorts" || bad "'-$c' is not offered for -"
done

# File names after the file options: as the next word, after '=' split off
# by the shell's word breaks, and as one word when '=' does not break.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch run.pcap run.log other
cases=(
    # words...                 | what must be offered, space-separated
    "--pcap ru|run.pcap run.log"
    "--log = ru|run.pcap run.log"
    "--json =|other run.log run.pcap"
    "--schedule=ot|--schedule=other"
    "--control-token o|other"
    "-e |1 2 3"
    "-s 1 --any|--any-server-port"
    "--ret|--return --return="
    "-v|-v -vv"
)
for c in "${cases[@]}"; do
    words=${c%%|*}
    want=${c#*|}
    read -ra w <<<"$words"
    # A trailing space means an empty word under the cursor.
    [[ $words == *" " ]] && w+=("")
    got=$(offered "${w[@]}" | sort | tr '\n' ' ')
    want=$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || bad "'tarvic $words' offers '$got', not '$want'"
done
# A value that is a number gets nothing, not the option names.
[ -z "$(offered -d "")" ] || bad "'tarvic -d ' offers '$(offered -d "")'"

if ((failures)); then
    echo "completion: $failures failures" >&2
    exit 1
fi
echo "completion: every option of the table offered, file names after the file options"
