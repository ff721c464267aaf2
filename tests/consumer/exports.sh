#!/bin/sh
# exports.sh libgmc.so libgmc.a: every symbol either library offers a program
# belongs to the gmc namespace (the static one may add the weak and unique
# copies of standard and header-only templates, which any program may hold).
set -eu
shared=$1
static=$2
names() {  # the demangled names of the defined global symbols of the given types
    nm "$1" --defined-only -C $2 | awk -v types="$3" 'NF >= 3 && length($2) == 1 && index(types, $2) { $1 = ""; $2 = ""; sub(/^  /, ""); print }'
}
check() {
    file=$1
    symbols=$2
    [ -n "$symbols" ] || { echo "no exported symbols in $file"; exit 1; }
    others=$(printf '%s\n' "$symbols" | grep -v '^gmc::' || true)
    if [ -n "$others" ]; then
        echo "$file offers symbols outside gmc::"
        printf '%s\n' "$others" | head -50
        exit 1
    fi
    printf '%s\n' "$symbols" | grep -q '^gmc::SequenceEstimator::Push' || { echo "$file lacks gmc::SequenceEstimator::Push"; exit 1; }
    echo "$file: $(printf '%s\n' "$symbols" | wc -l) symbols, all in gmc::"
}
check "$shared" "$(names "$shared" -D TDBRVWu)"
check "$static" "$(names "$static" -g TDBR)"
