#!/usr/bin/env bash
# Generates a sample sequence (pan with a slow zoom and one moving object),
# runs gmc on it and scores the estimates against the true camera motion.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
out="$build/demo"
mkdir -p "$out"
cd "$out"
rm -f sample.des sample.pic sample_truth.csv compensated.des compensated.pic mae_Bin.txt ./*~
"$build/gmc-synth" --size 352x288 --frames 30 --motion panzoom --pan 1.2 --zoom 1.003 --objects 1 --seed 7 sample
"$build/gmc" sample compensated | tee gmc-output.txt
echo
echo "Output sequence : $out/compensated.des, $out/compensated.pic"
echo "MAE log         : $out/mae_Bin.txt"
echo "Console output  : $out/gmc-output.txt"
echo
echo "Distance between the frame corners mapped by the estimated and by the true model:"
"$build/gmc-score" sample_truth.csv gmc-output.txt 352 288
