#!/usr/bin/env bash
# Times gmc binaries on one generated 720x576 panzoom sequence with an object,
# alternating between them, and prints per binary and thread count the best
# of REPS runs: estimator and compensator CPU milliseconds per pair (from the
# console timing lines, pairs 2..N-1) and the wall time of the whole run.
# usage: bench/time_runs.sh GMC_SYNTH REPS FRAMES THREADS... -- GMC...
set -u
synth=$(realpath "$1") reps=$2 frames=$3
shift 3
threads=()
while [ "$1" != "--" ]; do threads+=("$1"); shift; done
shift
bins=()
for b in "$@"; do bins+=("$(realpath "$b")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && "$synth" --size 720x576 --frames "$frames" --motion panzoom --objects 1 --seed 3 seq >/dev/null
declare -A best
for ((r = 0; r < reps; r++)); do
  for b in "${bins[@]}"; do
    for t in "${threads[@]}"; do
      start=$(date +%s.%N)
      GMC_THREADS=$t "$b" seq out >log.txt
      end=$(date +%s.%N)
      line=$(awk -v wall="$(echo "$end - $start" | bc)" '/Estimator time/{e+=$3;n++} /Compensator time/{c+=$3}
        END{printf "%.2f %.2f %.3f", e/n*1000, c/n*1000, wall}' log.txt)
      key="$b|$t"
      if [ -z "${best[$key]:-}" ]; then best[$key]=$line; else
        best[$key]=$(echo "${best[$key]} $line" | awk '{for(i=1;i<=3;i++){m=$i<$(i+3)?$i:$(i+3); printf "%s ", m}}'); fi
    done
  done
done
uptime
printf "%-40s %7s %10s %10s %9s\n" binary threads est_ms comp_ms wall_s
for b in "${bins[@]}"; do for t in "${threads[@]}"; do
  set -- ${best["$b|$t"]}
  printf "%-40s %7s %10s %10s %9s\n" "$b" "$t" "$1" "$2" "$3"
done; done
