#!/usr/bin/env bash
# Runs two gmc binaries on the same video files and demands the same exit
# status, standard error, console lines (timings aside), mae_Bin.txt, CSV and
# JSON (their est_ms and comp_ms aside) and output file; FFmpeg's context
# addresses in error lines aside.
# usage: bench/compare_video.sh BASELINE_GMC NEW_GMC INPUT...
# Every input is run at --threads 1 and 4, into a .y4m, a .nut, a .mov and
# without an output (estimation only). (A .mkv output carries random UIDs.)
set -u
base=$(realpath "$1") new=$(realpath "$2")
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
untimed_csv() {  # drops the est_ms and comp_ms columns
  [ -f "$1" ] || return 0
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "est_ms" || $i == "comp_ms") skip[i] = 1 }
           { line = ""; for (i = 1; i <= NF; ++i) if (!(i in skip)) line = line $i ","; print line }' "$1"
}
for input in "$@"; do
  input=$(realpath "$input")
  for threads in 1 4; do
    for out in out.y4m out.nut out.mov ""; do
      name="$(basename "$input") --threads $threads ${out:-(estimation only)}"
      for side in a b; do
        dir="$work/$side"
        rm -rf "$dir" && mkdir -p "$dir"
        gmc=$base
        [ $side = b ] && gmc=$new
        (cd "$dir" && "$gmc" "$input" $out --threads $threads --csv run.csv --json run.json >stdout 2>stderr
         echo $? >rc)
      done
      same=1
      # FFmpeg's log lines name a context by its address, which changes from run to run.
      for side in a b; do sed -E 's/ @ 0x[0-9a-f]+\]/ @ (address)]/g' "$work/$side/stderr" >"$work/$side/stderr.text"; done
      for f in rc stderr.text mae_Bin.txt $out; do
        if [ -e "$work/a/$f" ] || [ -e "$work/b/$f" ]; then
          cmp -s "$work/a/$f" "$work/b/$f" || { echo "$name: $f differs"; same=0; }
        fi
      done
      diff <(grep -v ' time ' "$work/a/stdout") <(grep -v ' time ' "$work/b/stdout") >/dev/null ||
        { echo "$name: console differs"; same=0; }
      diff <(untimed_csv "$work/a/run.csv") <(untimed_csv "$work/b/run.csv") >/dev/null ||
        { echo "$name: CSV differs"; same=0; }
      diff <(grep -sv '"est_ms"\|"comp_ms"' "$work/a/run.json") <(grep -sv '"est_ms"\|"comp_ms"' "$work/b/run.json") \
        >/dev/null || { echo "$name: JSON differs"; same=0; }
      if [ $same = 1 ]; then echo "$name: identical (exit $(cat "$work/a/rc"))"; else status=1; fi
    done
  done
done
exit $status
