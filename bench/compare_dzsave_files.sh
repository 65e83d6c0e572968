#!/usr/bin/env bash
# Converts the given files to 256-pixel JPEG tiles at quality 80 with our conversion tool
# (at each loader count) and with `vips dzsave`, alternating runs, and prints per file and
# loader count the median wall times, their ratio, the processor times, both peak memories
# and our minor page faults, with the load average of each run: on a shared machine the
# wall times are rough, the processor times, peaks and faults are not.
#
#   bench/compare_dzsave_files.sh FILE...
#   RUNS=3 LOADER_COUNTS="1 4 8" ENCODERS=8 WORK=/tmp/lumivex-bench bench/compare_dzsave_files.sh a.tif b.png
#
# The files are made elsewhere (for example `vips tiffsave mosaic.jpg big.tif --compression
# lzw --tile`, or opj_compress for JPEG 2000) and kept outside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-3}
ENCODERS=${ENCODERS:-$(nproc)}
LOADER_COUNTS=${LOADER_COUNTS:-"1 4"}
source bench/common.sh
[ $# -gt 0 ] || { echo "usage: bench/compare_dzsave_files.sh FILE..." >&2; exit 2; }

need_packages vips:libvips-tools
build_tool lumivex_convert
mkdir -p "$WORK"

for input in "$@"; do
  declare -A ours=() ours_cpu=() ours_mem=() ours_faults=()
  peer=(); peer_cpu=(); peer_mem=0
  for i in $(seq 1 "$RUNS"); do
    for loaders in $LOADER_COUNTS; do
      rm -rf "$WORK/ours"; mkdir -p "$WORK/ours"; sync
      read -r t m c < <(timed "$TOOL" "$input" "$WORK/ours" --tile 256 --quality 80 \
                              --loaders "$loaders" --encoders "$ENCODERS")
      f=$(sed -n 's/^minor page faults \([0-9]*\)$/\1/p' "$WORK/run.log")
      ours[$loaders]+="$t "; ours_cpu[$loaders]+="$c "
      [ "$m" -gt "${ours_mem[$loaders]:-0}" ] && ours_mem[$loaders]=$m
      ours_faults[$loaders]=$f
      echo "$(basename "$input") run $i loaders $loaders: ours $t s (cpu $c s), $((m / 1024)) MiB, $f minor faults, load $(load)"
    done
    rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"; sync
    read -r t m c < <(timed vips dzsave "$input" "$WORK/peer" --tile-size 256 --overlap 0 \
                            --suffix '.jpg[Q=80]')
    peer+=("$t"); peer_cpu+=("$c"); [ "$m" -gt "$peer_mem" ] && peer_mem=$m
    echo "$(basename "$input") run $i: vips dzsave $t s (cpu $c s), $((m / 1024)) MiB, load $(load)"
  done
  mp=$(median "${peer[@]}")
  for loaders in $LOADER_COUNTS; do
    # shellcheck disable=SC2086  # the lists are words
    mo=$(median ${ours[$loaders]})
    # shellcheck disable=SC2086
    echo "$(basename "$input") loaders $loaders: median wall ours $mo s (cpu $(median ${ours_cpu[$loaders]}) s)," \
         "vips dzsave $mp s (cpu $(median "${peer_cpu[@]}") s);" \
         "speed-up $(awk -v a="$mp" -v b="$mo" 'BEGIN {printf "%.2f", a / b}')x;" \
         "peak ours $((ours_mem[$loaders] / 1024)) MiB, vips $((peer_mem / 1024)) MiB;" \
         "ours ${ours_faults[$loaders]} minor faults"
  done
  rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"
done
