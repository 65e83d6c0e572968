#!/usr/bin/env bash
# Converts one large photo-like baseline JPEG (20000 x 20000, 400 MP) with our conversion
# tool to an LVP file and to a pyramid folder of 256-pixel JPEG tiles at quality 80, for 1,
# 2, 4 and 8 writer threads, alternating the two outputs run by run, and prints the median
# wall times, their ratio and the peak memories (median and highest of the runs; the load
# average is printed with every run, as a busy machine moves both). The LVP writer parks
# tiles that come before their turn in a scratch file, so its peak must stay at the
# folder's. Then checks the last LVP file with tools/check_lvp.py and verifies it with the
# tool.
#
#   bench/compare_lvp_folder.sh [RUNS]      (default 3 runs of each)
#   SIZE=20000 WORK=/tmp/lumivex-bench THREADS="1 2 4 8" bench/compare_lvp_folder.sh
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
SIZE=${SIZE:-20000}
THREADS=${THREADS:-"1 2 4 8"}
LOADERS=${LOADERS:-1}
source bench/common.sh

need_packages
build_tool lumivex_convert
make_mosaic "$SIZE"
INPUT=$MOSAIC

declare -A lvp lvp_mem folder folder_mem lvp_peaks folder_peaks
for i in $(seq 1 "$RUNS"); do
  for n in $THREADS; do
    for type in 7 0; do
      rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync
      ld=$(load)
      read -r t m _ < <(timed "$TOOL" "$INPUT" "$WORK/out" --type "$type" --tile 256 \
                              --quality 80 --loaders "$LOADERS" --encoders "$n")
      if [ "$type" = 7 ]; then
        lvp[$n]="${lvp[$n]:-} $t"; [ "$m" -gt "${lvp_mem[$n]:-0}" ] && lvp_mem[$n]=$m
        lvp_peaks[$n]="${lvp_peaks[$n]:-} $m"
        echo "run $i, $n writer threads: LVP $t s, $((m / 1024)) MiB, load $ld"
      else
        folder[$n]="${folder[$n]:-} $t"; [ "$m" -gt "${folder_mem[$n]:-0}" ] && folder_mem[$n]=$m
        folder_peaks[$n]="${folder_peaks[$n]:-} $m"
        echo "run $i, $n writer threads: folder $t s, $((m / 1024)) MiB, load $ld"
      fi
    done
  done
done

for n in $THREADS; do
  # shellcheck disable=SC2086
  ml=$(median ${lvp[$n]}); mf=$(median ${folder[$n]})
  # shellcheck disable=SC2086
  pl=$(median ${lvp_peaks[$n]}); pf=$(median ${folder_peaks[$n]})
  echo "$n writer threads: LVP median $ml s, peak median $((${pl%.*} / 1024)) MiB" \
       "(highest $((${lvp_mem[$n]} / 1024)));" \
       "folder median $mf s, peak median $((${pf%.*} / 1024)) MiB (highest $((${folder_mem[$n]} / 1024)));" \
       "LVP time / folder time $(awk -v a="$ml" -v b="$mf" 'BEGIN {printf "%.2f", a / b}')"
done

rm -rf "$WORK/out"; mkdir -p "$WORK/out"
"$TOOL" "$INPUT" "$WORK/out" --type 7 --tile 256 --quality 80 --loaders "$LOADERS" \
  --encoders "${THREADS##* }" >/dev/null
LVP=$(ls "$WORK"/out/*.lvp | head -1)
/usr/bin/python3 tools/check_lvp.py "$LVP"
read -r tv mv _ < <(timed "$TOOL" "$LVP" "$WORK" --type 6 --loaders "$LOADERS" \
                          --encoders "${THREADS##* }")
echo "verify of the LVP file: $tv s, $((mv / 1024)) MiB"
rm -rf "$WORK/out"
