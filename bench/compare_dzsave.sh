#!/usr/bin/env bash
# Converts one large photo-like JPEG to 256-pixel JPEG tiles at quality 80 with our
# conversion tool and with `vips dzsave`, alternating runs, and prints the ratio of their
# median wall times and both peak memories; beside them the decode floor of the same file
# (libjpeg alone to raw planes, its entropy decoding alone, and our Huffman decoding shared
# out over threads) and our time as a multiple of it, and how busy our strip reader and the
# thread decoding its strips were.
#
#   bench/compare_dzsave.sh [RUNS]      (default 3 runs of each)
#   SIZE=20480 WORK=/tmp/lumivex-bench ENCODERS="1 2 4 8 0" bench/compare_dzsave.sh
#
# ENCODERS lists the encoder counts to run ours with (0: no threads at all, no loader
# either); each is alternated with the others and the peer. On a shared machine wall times
# are rough: the processor times and the load average printed beside them say how rough.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
SIZE=${SIZE:-20480}
ENCODERS=${ENCODERS:-$(nproc)}
LOADERS=${LOADERS:-1}
source bench/common.sh

# The peer and the photographs of the test image are needed here only, not by the build.
need_packages vips:libvips-tools
build_tool lumivex_convert jpeg_decode_floor
FLOOR=build/bench/bench/jpeg_decode_floor
make_mosaic "$SIZE"
INPUT=$MOSAIC

declare -A ours ours_cpu ours_busy ours_feed ours_dbusy
peer=(); peer_cpu=(); ours_mem=0; peer_mem=0
for i in $(seq 1 "$RUNS"); do
  for e in $ENCODERS; do
    rm -rf "$WORK/ours"; mkdir -p "$WORK/ours"
    sync
    loaders=$LOADERS; [ "$e" -eq 0 ] && loaders=0
    read -r t m c < <(timed "$TOOL" "$INPUT" "$WORK/ours" --tile 256 --quality 80 \
                          --loaders "$loaders" --encoders "$e")
    rbusy=$(busy reader)
    feeding=$(sed -n 's/^feeding thread cpu \([0-9.]*\) s/\1/p' "$WORK/run.log")
    dbusy=$(busy decoder)
    ours[$e]+="$t "; ours_cpu[$e]+="$c "; ours_busy[$e]+="${rbusy:-0} "; ours_feed[$e]+="${feeding:-0} "
    ours_dbusy[$e]+="${dbusy:-0} "
    [ "$m" -gt "$ours_mem" ] && ours_mem=$m
    echo "run $i: ours, $e encoders: $t s (cpu $c s), $((m / 1024)) MiB, strip reader busy ${rbusy:--}%," \
         "strip decoder busy ${dbusy:--}%, feeding thread cpu ${feeding:--} s, load $(load)"
  done
  rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"
  sync
  read -r t m c < <(timed vips dzsave "$INPUT" "$WORK/peer" --tile-size 256 --overlap 0 \
                        --suffix '.jpg[Q=80]')
  peer+=("$t"); peer_cpu+=("$c"); [ "$m" -gt "$peer_mem" ] && peer_mem=$m
  echo "run $i: vips dzsave $t s (cpu $c s), $((m / 1024)) MiB, load $(load)"
done
rm -rf "$WORK/ours" "$WORK/peer_files" "$WORK/peer.dzi"

read -r -a floor < <("$FLOOR" "$INPUT" "$RUNS" | awk '{print $3, $6, $11, $14, $20, $22, $25}')
echo "decode floor: raw planes ${floor[0]} s (cpu ${floor[1]} s), entropy decoding alone ${floor[2]} s (cpu ${floor[3]} s)," \
     "our Huffman decoding over ${floor[4]:-?} threads ${floor[5]:-?} s (cpu ${floor[6]:-?} s), load $(load)"
mp=$(median "${peer[@]}")
echo "vips dzsave: median wall $mp s, cpu $(median "${peer_cpu[@]}") s"
for e in $ENCODERS; do
  # shellcheck disable=SC2086
  mo=$(median ${ours[$e]}); co=$(median ${ours_cpu[$e]}); bo=$(median ${ours_busy[$e]})
  fo=$(median ${ours_feed[$e]}); dbo=$(median ${ours_dbusy[$e]})
  echo "ours, $e encoders: median wall $mo s, cpu $co s, strip reader busy $bo%," \
       "strip decoder busy $dbo%, feeding thread cpu $fo s;" \
       "$(awk -v a="$mo" -v f="${floor[0]}" -v h="${floor[2]}" -v p="$mp" \
          'BEGIN {printf "%.2fx the raw-plane decode, %.2fx entropy decoding, speed-up over vips %.2fx", a / f, a / h, p / a}')"
done
echo "peak memory: ours $((ours_mem / 1024)) MiB, vips dzsave $((peer_mem / 1024)) MiB"
