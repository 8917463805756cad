#!/bin/sh
# Counts the mutable objects of static storage that src/ defines: variables at
# namespace scope (globals and file statics) and, apart, static locals of
# functions; neither const nor constexpr. References are left out: they name
# an object, they are not one. The compiler's own parse decides, so
# declarations split over lines, several names in one declaration, arrays and
# templates count as the compiler sees them, not as a pattern guesses.
#
#   tools/count-globals.sh        the two counts
#   tools/count-globals.sh -v     every one (file:line:column, its line), then the counts
set -eu
cd "$(dirname "$0")/.."
verbose=0
[ "${1:-}" = "-v" ] && verbose=1

mutableStatic='hasGlobalStorage(), isDefinition(), isExpansionInMainFile(),
    unless(hasType(isConstQualified())), unless(isConstexpr()),
    unless(hasType(referenceType()))'

# Every match of a varDecl matcher with the extra conditions in $1, one line each.
listOf() {
    matcher=$(printf 'varDecl(%s, %s).bind("v")' "$mutableStatic" "$1" | tr '\n' ' ')
    for f in src/*.cpp; do
        clang-query -c "set output diag" -c "match $matcher" "$f" -- -std=c++17 -Isrc 2>/dev/null |
            sed -n 's|^.*/\(src/[^ ]*:[0-9]*:[0-9]*\): note: "v" binds here$|\1|p' |
            while read -r where; do
                file=${where%%:*}
                line=$(echo "$where" | cut -d: -f2)
                printf '%s\t%s\n' "$where" "$(sed -n "${line}p" "$file" | sed 's/^ *//')"
            done
    done
}

countOf() {
    if [ -z "$1" ]; then echo 0; else printf '%s\n' "$1" | wc -l; fi
}

fileScope=$(listOf 'unless(isStaticLocal())')
locals=$(listOf 'isStaticLocal()')
if [ "$verbose" = 1 ]; then
    [ -n "$fileScope" ] && printf '%s\n' "$fileScope"
    [ -n "$locals" ] && printf 'static local:\n%s\n' "$locals"
fi
echo "file scope: $(countOf "$fileScope")"
echo "static locals: $(countOf "$locals")"
