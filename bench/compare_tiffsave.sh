#!/usr/bin/env bash
# Converts one large photo-like JPEG to an LVX file of 256-pixel JPEG tiles at quality 80
# with our conversion tool (1, 2, 4 and 8 writer threads) and to a pyramidal BigTIFF with
# `vips tiffsave`, alternating runs, and prints the median wall times, their ratio and the
# peak memories. Then verifies the LVX file with the tool and compares that with decoding
# every tile once (`vips avg` over every page).
#
#   bench/compare_tiffsave.sh [RUNS]      (default 3 runs of each)
#   SIZE=20000 WORK=/tmp/lumivex-bench THREADS="1 2 4 8" bench/compare_tiffsave.sh
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
SIZE=${SIZE:-20000}
THREADS=${THREADS:-"1 2 4 8"}
LOADERS=${LOADERS:-1}
source bench/common.sh

# The peer and the photographs of the test image are needed here only, not by the build.
need_packages vips:libvips-tools
build_tool lumivex_convert
make_mosaic "$SIZE"
INPUT=$MOSAIC

declare -A ours ours_mem
peer=(); peer_mem=0
for i in $(seq 1 "$RUNS"); do
  for n in $THREADS; do
    rm -rf "$WORK/ours"; mkdir -p "$WORK/ours"; sync
    read -r t m c < <(timed "$TOOL" "$INPUT" "$WORK/ours" --type 11 --tile 256 --quality 80 \
                            --loaders "$LOADERS" --encoders "$n")
    ours[$n]="${ours[$n]:-} $t"
    [ "$m" -gt "${ours_mem[$n]:-0}" ] && ours_mem[$n]=$m
    echo "run $i: ours, $n writer threads: $t s (cpu $c s), $((m / 1024)) MiB," \
         "strip reader busy $(busy reader)%, strip decoder busy $(busy decoder)%, load $(load)"
  done
  rm -f "$WORK/peer.tif"; sync
  read -r t m c < <(timed vips tiffsave "$INPUT" "$WORK/peer.tif" --tile --tile-width 256 \
                          --tile-height 256 --pyramid --bigtiff --compression jpeg --Q 80)
  peer+=("$t"); [ "$m" -gt "$peer_mem" ] && peer_mem=$m
  echo "run $i: vips tiffsave: $t s (cpu $c s), $((m / 1024)) MiB, load $(load)"
done

mp=$(median "${peer[@]}")
echo "vips tiffsave: median $mp s, peak $((peer_mem / 1024)) MiB"
for n in $THREADS; do
  # shellcheck disable=SC2086
  mo=$(median ${ours[$n]})
  echo "ours, $n writer threads: median $mo s, peak $((${ours_mem[$n]} / 1024)) MiB;" \
       "speed-up $(awk -v a="$mp" -v b="$mo" 'BEGIN {printf "%.2f", a / b}')x"
done

# Verify the last LVX file, and decode every tile of every page once for comparison.
# Reading LVX files back needs the slide reader; without it the tool says why and the
# comparison is left out.
# A verify job reads with the loader and encoder threads together (the worker's rule, here
# with the machine's processors as the budget): it has nothing to encode.
LVX=$(ls "$WORK"/ours/*.lvx | head -1)
VERIFY_LOADERS=$(( LOADERS + ${THREADS##* } ))
[ "$VERIFY_LOADERS" -gt "$(nproc)" ] && VERIFY_LOADERS=$(nproc)
if ! /usr/bin/time -o "$WORK/time.txt" -f "%e %M" "$TOOL" "$LVX" "$WORK" --type 6 \
     --loaders "$VERIFY_LOADERS" --encoders "${THREADS##* }" >"$WORK/run.log" 2>&1; then
  echo "verify of the LVX file failed:"; grep -v '^wall\|^cpu\|^peak' "$WORK/run.log" | tail -3
  rm -rf "$WORK/ours" "$WORK/peer.tif"
  exit 0
fi
read -r tv mv < <(tail -1 "$WORK/time.txt")
pages=$(tiffinfo "$LVX" 2>/dev/null | grep -c "TIFF Directory")
start=$(date +%s.%N)
for p in $(seq 0 $((pages - 1))); do vips avg "$LVX[page=$p]" >/dev/null; done
td=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
echo "verify of the LVX file ($VERIFY_LOADERS loaders): $tv s, $((mv / 1024)) MiB; decoding every tile once: $td s"
rm -rf "$WORK/ours" "$WORK/peer.tif"
