#!/bin/sh
# Every symbol the shared library exports belongs to the gmc namespace.
set -eu
library=$1
symbols=$(nm -D --defined-only -C "$library" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')
[ -n "$symbols" ] || { echo "no exported symbols in $library"; exit 1; }
others=$(printf '%s\n' "$symbols" | grep -v '^gmc::' || true)
if [ -n "$others" ]; then
    echo "$library exports symbols outside gmc::"
    printf '%s\n' "$others"
    exit 1
fi
printf '%s\n' "$symbols" | grep -q '^gmc::SequenceEstimator::Push' || { echo "gmc::SequenceEstimator::Push is not exported"; exit 1; }
echo "$library: $(printf '%s\n' "$symbols" | wc -l) exported symbols, all in gmc::"
