#!/usr/bin/env bash
# Runs two gmc binaries on the same generated sequences and demands the same
# console lines (timings aside), the same mae_Bin.txt and the same output pair.
# usage: bench/compare_runs.sh BASELINE_GMC NEW_GMC GMC_SYNTH [ENV-ASSIGNMENT...]
# The assignments (e.g. GMC_KERNELS=plain GMC_THREADS=8) apply to the new binary.
set -u
base=$(realpath "$1") new=$(realpath "$2") synth=$(realpath "$3")
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=(
  "pan|--size 176x144 --frames 8 --motion pan"
  "zoom|--size 176x144 --frames 8 --motion zoom"
  "rotate|--size 160x128 --frames 8 --motion rotate"
  "shake|--size 176x144 --frames 10 --motion shake --seed 5"
  "panzoom_obj|--size 352x288 --frames 10 --motion panzoom --objects 1 --seed 3"
  "two_obj_422|--size 200x150 --frames 9 --motion pan --objects 2 --format 422 --seed 7"
  "fmt444|--size 128x96 --frames 7 --motion zoom --format 444"
  "fmt400|--size 128x96 --frames 7 --motion rotate --format 400 --noise 3"
  "odd97|--size 97x75 --frames 9 --motion panzoom --objects 1"
  "odd8|--size 8x8 --frames 4 --motion pan"
  "pal|--size 720x576 --frames 6 --motion panzoom --objects 1 --seed 3"
)
status=0
for c in "${cases[@]}"; do
  name=${c%%|*} args=${c#*|}
  mkdir -p "$work/$name/a" "$work/$name/b"
  (cd "$work/$name" && "$synth" $args seq >/dev/null) || { echo "synth failed: $name"; status=1; continue; }
  (cd "$work/$name/a" && "$base" ../seq out >stdout 2>stderr; echo $? >rc)
  (cd "$work/$name/b" && env "$@" "$new" ../seq out >stdout 2>stderr; echo $? >rc)
  same=1
  for f in rc stderr mae_Bin.txt out.des out.pic; do
    cmp -s "$work/$name/a/$f" "$work/$name/b/$f" || { echo "$name: $f differs"; same=0; }
  done
  if ! diff <(grep -v ' time ' "$work/$name/a/stdout") <(grep -v ' time ' "$work/$name/b/stdout") >/dev/null; then
    echo "$name: console differs"; same=0
  fi
  [ $same = 1 ] && echo "$name: identical" || status=1
done
exit $status
