#!/usr/bin/env bash
# Converts one large JPEG 2000 file (the photo mosaic of compare_dzsave.sh encoded by
# opj_compress: 1024-pixel tiles, 6 resolutions, ratio 20) to 256-pixel JPEG tiles at
# quality 80 with our conversion tool and with `vips dzsave`, alternating runs, for each
# loader-thread count; prints median wall times and peak memories side by side.
#
#   bench/compare_dzsave_j2k.sh [RUNS]      (default 3 runs of each)
#   SIZE=20480 WORK=/tmp/lumivex-bench LOADER_COUNTS="1 2 4 8" bench/compare_dzsave_j2k.sh
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
SIZE=${SIZE:-20480}
ENCODERS=${ENCODERS:-$(nproc)}
LOADER_COUNTS=${LOADER_COUNTS:-"1 2 4 8"}
source bench/common.sh

need_packages vips:libvips-tools
build_tool lumivex_convert

mkdir -p "$WORK"
INPUT="$WORK/mosaic-$SIZE.jp2"
if [ ! -s "$INPUT" ]; then
  make_mosaic "$SIZE"
  echo "Making $INPUT"
  djpeg -ppm -outfile "$WORK/mosaic-$SIZE.ppm" "$MOSAIC"
  opj_compress -i "$WORK/mosaic-$SIZE.ppm" -o "$INPUT" -t 1024,1024 -n 6 -r 20 \
    -threads "$(nproc)" >/dev/null
  rm -f "$WORK/mosaic-$SIZE.ppm"
fi

peer=(); peer_mem=0
for loaders in $LOADER_COUNTS; do
  ours=(); ours_mem=0
  for i in $(seq 1 "$RUNS"); do
    rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"
    mkdir -p "$WORK/ours"
    sync
    read -r t m _ < <(timed "$TOOL" "$INPUT" "$WORK/ours" --tile 256 --quality 80 \
                            --loaders "$loaders" --encoders "$ENCODERS")
    ours+=("$t"); [ "$m" -gt "$ours_mem" ] && ours_mem=$m
    echo "loaders $loaders run $i: ours $t s, $((m / 1024)) MiB"
    rm -rf "$WORK/ours"
    sync
    read -r t m _ < <(timed vips dzsave "$INPUT" "$WORK/peer" --tile-size 256 --overlap 0 \
                            --suffix '.jpg[Q=80]')
    peer+=("$t"); [ "$m" -gt "$peer_mem" ] && peer_mem=$m
    echo "loaders $loaders run $i: vips dzsave $t s, $((m / 1024)) MiB"
  done
  mo=$(median "${ours[@]}")
  mp=$(median "${peer[@]}")
  echo "loaders $loaders: median wall ours $mo s, vips dzsave $mp s;" \
       "speed-up $(awk -v a="$mp" -v b="$mo" 'BEGIN {printf "%.2f", a / b}')x;" \
       "peak ours $((ours_mem / 1024)) MiB, vips dzsave $((peer_mem / 1024)) MiB"
done
rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"
