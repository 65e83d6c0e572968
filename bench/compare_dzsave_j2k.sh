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
WORK=${WORK:-${TMPDIR:-/tmp}/lumivex-bench}
ENCODERS=${ENCODERS:-$(nproc)}
LOADER_COUNTS=${LOADER_COUNTS:-"1 2 4 8"}

need=()
command -v vips >/dev/null || need+=(libvips-tools)
/usr/bin/python3 -c "import skimage" 2>/dev/null || need+=(python3-skimage)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi

bash tools/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLV_BUILD_TESTS=OFF \
  -DLV_BUILD_APP=OFF -DLV_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target lumivex_convert
TOOL=build/bench/bench/lumivex_convert

mkdir -p "$WORK"
MOSAIC="$WORK/mosaic-$SIZE.jpg"
INPUT="$WORK/mosaic-$SIZE.jp2"
if [ ! -s "$INPUT" ]; then
  if [ ! -s "$MOSAIC" ]; then
    echo "Making $MOSAIC ($SIZE x $SIZE)"
    /usr/bin/python3 tools/make_photo_mosaic.py "$MOSAIC" "$SIZE"
  fi
  echo "Making $INPUT"
  djpeg -ppm -outfile "$WORK/mosaic-$SIZE.ppm" "$MOSAIC"
  opj_compress -i "$WORK/mosaic-$SIZE.ppm" -o "$INPUT" -t 1024,1024 -n 6 -r 20 \
    -threads "$(nproc)" >/dev/null
  rm -f "$WORK/mosaic-$SIZE.ppm"
fi

# One timed run: prints "seconds peak-KiB".
timed() {
  /usr/bin/time -o "$WORK/time.txt" -f "%e %M" "$@" >/dev/null 2>&1
  tail -1 "$WORK/time.txt"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

peer=(); peer_mem=0
for loaders in $LOADER_COUNTS; do
  ours=(); ours_mem=0
  for i in $(seq 1 "$RUNS"); do
    rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"
    mkdir -p "$WORK/ours"
    sync
    read -r t m < <(timed "$TOOL" "$INPUT" "$WORK/ours" --tile 256 --quality 80 \
                          --loaders "$loaders" --encoders "$ENCODERS")
    ours+=("$t"); [ "$m" -gt "$ours_mem" ] && ours_mem=$m
    echo "loaders $loaders run $i: ours $t s, $((m / 1024)) MiB"
    rm -rf "$WORK/ours"
    sync
    read -r t m < <(timed vips dzsave "$INPUT" "$WORK/peer" --tile-size 256 --overlap 0 \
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
