#!/usr/bin/env bash
# Generates a sample sequence (pan with a slow zoom and one moving object) as a
# descriptor/picture pair and as a YUV4MPEG2 file, runs gmc on both and scores
# the estimates against the true camera motion.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
out="$build/demo"
mkdir -p "$out"
cd "$out"
rm -f sample.des sample.pic sample_truth.csv sample.y4m compensated.des compensated.pic compensated.y4m \
  pairs.csv pairs_y4m.csv mae_Bin.txt ./*~
scene=(--size 352x288 --frames 30 --motion panzoom --pan 1.2 --zoom 1.003 --objects 1 --seed 7)
"$build/gmc-synth" "${scene[@]}" sample
"$build/gmc-synth" "${scene[@]}" sample.y4m
"$build/gmc" sample compensated --csv pairs.csv | tee gmc-output.txt
echo
"$build/gmc" sample.y4m compensated.y4m --quiet --no-log --csv pairs_y4m.csv
echo "Output sequence : $out/compensated.des, $out/compensated.pic"
echo "From the Y4M    : $out/compensated.y4m (view it with: ffplay $out/compensated.y4m)"
echo "MAE log         : $out/mae_Bin.txt"
echo "Per-pair CSV    : $out/pairs.csv, $out/pairs_y4m.csv"
echo "Console output  : $out/gmc-output.txt"
if cmp -s <(cut -d, -f1-17 pairs.csv) <(cut -d, -f1-17 pairs_y4m.csv); then
  echo "The pair and the Y4M file gave the same results."
else
  echo "The pair and the Y4M file gave different results!" >&2
  exit 1
fi
echo
echo "Distance between the frame corners mapped by the estimated and by the true model:"
"$build/gmc-score" sample_truth.csv pairs.csv 352 288
