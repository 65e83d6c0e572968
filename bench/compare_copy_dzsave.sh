#!/usr/bin/env bash
# Copies an LVX file into a pyramid folder with our conversion tool (its tiles copied as
# stored) and converts the same file with `vips dzsave`, both at 1, 2, 4 and 8 threads,
# alternating runs, and prints the median wall times, their ratio and the peak memories.
# The LVX file is the photo mosaic written by the tool with 256-pixel JPEG tiles at
# quality 80 (kept in the work folder). The thread count goes to our loaders, which check
# every stored tile before it is copied, and to our encoders. The last folder is then
# verified with the tool.
# The machine may be shared: the numbers are rough.
#
# SOURCE=tiff takes a plain tiled TIFF instead: the mosaic made into 256-pixel JPEG tiles
# at quality 80 by `tiffcp -c jpeg -t`. Its tiles are read by the plain TIFF reader and go
# through the tile path, copied into the base level and decoded by the loaders to build
# the smaller levels; the thread count is then given to the loaders and the encoders.
#
#   bench/compare_copy_dzsave.sh [RUNS]      (default 3 runs of each)
#   SIZE=20000 WORK=/tmp/lumivex-bench THREADS="1 2 4 8" SOURCE=lvx|tiff bench/compare_copy_dzsave.sh
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
SIZE=${SIZE:-20000}
THREADS=${THREADS:-"1 2 4 8"}
SOURCE=${SOURCE:-lvx}
case "$SOURCE" in lvx | tiff) ;; *) echo "SOURCE must be lvx or tiff" >&2; exit 2 ;; esac
source bench/common.sh

# The peer and the photographs of the test image are needed here only, not by the build.
need_packages vips:libvips-tools tiffcp:libtiff-tools
build_tool lumivex_convert
make_mosaic "$SIZE"
JPEG=$MOSAIC
if [ "$SOURCE" = lvx ]; then
  INPUT="$WORK/mosaic-$SIZE.lvx"
  if [ ! -s "$INPUT" ]; then
    echo "Making $INPUT"
    rm -rf "$WORK/lvx"; mkdir -p "$WORK/lvx"
    "$TOOL" "$JPEG" "$WORK/lvx" --type 11 --tile 256 --quality 80 --encoders "$(nproc)" >/dev/null
    mv "$WORK/lvx/mosaic-$SIZE.lvx" "$INPUT"
    rm -rf "$WORK/lvx"
  fi
else
  INPUT="$WORK/mosaic-$SIZE-jpeg.tif"
  if [ ! -s "$INPUT" ]; then
    echo "Making $INPUT"
    # tiffcp reads TIFF only: the mosaic goes through an uncompressed TIFF first. Converting
    # RGB into JPEG tiles tiffcp holds the whole image (1.2 GB here): its limit is lifted.
    vips copy "$JPEG" "$WORK/mosaic-$SIZE-plain.tif"
    tiffcp -m 0 -c jpeg:80 -t -w 256 -l 256 "$WORK/mosaic-$SIZE-plain.tif" "$INPUT.part"
    rm -f "$WORK/mosaic-$SIZE-plain.tif"
    mv "$INPUT.part" "$INPUT"
  fi
fi

declare -A ours ours_mem peer peer_mem
for i in $(seq 1 "$RUNS"); do
  for n in $THREADS; do
    rm -rf "$WORK/ours"; mkdir -p "$WORK/ours"; sync
    if [ "$SOURCE" = lvx ]; then
      read -r t m _ < <(timed "$TOOL" "$INPUT" "$WORK/ours" --type 0 --loaders "$n" --encoders "$n")
    else
      read -r t m _ < <(timed "$TOOL" "$INPUT" "$WORK/ours" --type 0 --loaders "$n" --encoders "$n")
      # The file's tiles must have been copied, not decoded and encoded again.
      grep -q "Using raw JPEG tiles for base layer" "$WORK/run.log" ||
        { cat "$WORK/run.log" >&2; echo "failed: the TIFF's tiles were not copied" >&2; exit 1; }
    fi
    ours[$n]="${ours[$n]:-} $t"
    [ "$m" -gt "${ours_mem[$n]:-0}" ] && ours_mem[$n]=$m
    echo "run $i: ours, $n threads: $t s, $((m / 1024)) MiB"
    rm -rf "$WORK/peer" "$WORK/peer_files" "$WORK/peer.dzi"; sync
    read -r t m _ < <(timed env VIPS_CONCURRENCY=$n vips dzsave "$INPUT" "$WORK/peer" \
                            --tile-size 256 --overlap 0 --suffix '.jpg[Q=80]')
    peer[$n]="${peer[$n]:-} $t"
    [ "$m" -gt "${peer_mem[$n]:-0}" ] && peer_mem[$n]=$m
    echo "run $i: vips dzsave, $n threads: $t s, $((m / 1024)) MiB"
  done
done

for n in $THREADS; do
  # shellcheck disable=SC2086
  mo=$(median ${ours[$n]})
  # shellcheck disable=SC2086
  mp=$(median ${peer[$n]})
  echo "$n threads: ours median $mo s, peak $((${ours_mem[$n]} / 1024)) MiB;" \
       "vips dzsave median $mp s, peak $((${peer_mem[$n]} / 1024)) MiB;" \
       "speed-up $(awk -v a="$mp" -v b="$mo" 'BEGIN {printf "%.2f", a / b}')x"
done

# The copied folder is a whole pyramid: every tile of every level decodes.
FOLDER=$(find "$WORK/ours" -mindepth 1 -maxdepth 1 -type d | head -1)
read -r tv mv _ < <(timed "$TOOL" "$FOLDER" "$WORK" --type 6 --loaders 4 --encoders 4)
echo "verify of the copied folder: $tv s, $((mv / 1024)) MiB"
rm -rf "$WORK/ours" "$WORK/peer" "$WORK/peer_files" "$WORK/peer.dzi"
