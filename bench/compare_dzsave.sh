#!/usr/bin/env bash
# Converts one large photo-like JPEG to 256-pixel JPEG tiles at quality 80 with our
# conversion tool and with `vips dzsave`, alternating runs, and prints the ratio of their
# median wall times and both peak memories.
#
#   bench/compare_dzsave.sh [RUNS]      (default 3 runs of each)
#   SIZE=20480 WORK=/tmp/lumivex-bench ENCODERS=$(nproc) bench/compare_dzsave.sh
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
SIZE=${SIZE:-20480}
WORK=${WORK:-${TMPDIR:-/tmp}/lumivex-bench}
ENCODERS=${ENCODERS:-$(nproc)}
LOADERS=${LOADERS:-1}

# The peer and the photographs of the test image are needed here only, not by the build.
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
INPUT="$WORK/mosaic-$SIZE.jpg"
if [ ! -s "$INPUT" ]; then
  echo "Making $INPUT ($SIZE x $SIZE)"
  /usr/bin/python3 tools/make_photo_mosaic.py "$INPUT" "$SIZE"
fi

# One timed run: prints "seconds peak-KiB".
timed() {
  /usr/bin/time -o "$WORK/time.txt" -f "%e %M" "$@" >/dev/null 2>&1
  tail -1 "$WORK/time.txt"
}

ours=(); peer=(); ours_mem=0; peer_mem=0
for i in $(seq 1 "$RUNS"); do
  rm -rf "$WORK/ours" "$WORK/peer" "$WORK/peer_files" "$WORK/peer.dzi"
  # The tool names its output after the input, inside the folder it is given.
  mkdir -p "$WORK/ours"
  sync
  read -r t m < <(timed "$TOOL" "$INPUT" "$WORK/ours" --tile 256 --quality 80 \
                        --loaders "$LOADERS" --encoders "$ENCODERS")
  ours+=("$t"); [ "$m" -gt "$ours_mem" ] && ours_mem=$m
  echo "run $i: ours $t s, $((m / 1024)) MiB"
  rm -rf "$WORK/ours"
  sync
  read -r t m < <(timed vips dzsave "$INPUT" "$WORK/peer" --tile-size 256 --overlap 0 \
                        --suffix '.jpg[Q=80]')
  peer+=("$t"); [ "$m" -gt "$peer_mem" ] && peer_mem=$m
  echo "run $i: vips dzsave $t s, $((m / 1024)) MiB"
done
rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mo=$(median "${ours[@]}")
mp=$(median "${peer[@]}")
echo "median wall: ours $mo s, vips dzsave $mp s; speed-up $(awk -v a="$mp" -v b="$mo" 'BEGIN {printf "%.2f", a / b}')x"
echo "peak memory: ours $((ours_mem / 1024)) MiB, vips dzsave $((peer_mem / 1024)) MiB"
