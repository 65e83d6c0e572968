#!/usr/bin/env bash
# An odd tile costs only itself wherever it stands: a level's coding is the one most of all
# its tiles share.
# cost: 117
# Usage: odd_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A level's coding is the one most of all its tiles share, colour over grey, and an odd tile
# costs only itself wherever it stands. An LVX file with grey tiles on its corners and centre
# keeps its colours in a folder and an LVP file, its grey tiles exactly as they decode; a
# folder of 4:4:4 tiles with five 4:2:0 tiles of low quality there copies the others exactly
# into an LVX file; an LVX file whose single-tile level, or the first tile of its two-tile
# level, is coded grey or RGB makes a folder and an LVP file; an LVX file whose full
# resolution is coded without Huffman tables, with its quantisation tables in slots 2 and 3 or
# arithmetic-coded codes its two 4:4:4 tiles again.
mkdir -p "$work/odd/out"
convert -seed 4 -size 1280x1024 plasma:fractal -attenuate 0.3 +noise Gaussian "$work/odd/p.ppm" || exit 1
cjpeg -quality 90 "$work/odd/p.ppm" > "$work/odd/p.jpg" || exit 1
check "the odd-tile sources (type 11)" 0 "" "$work/odd/p.jpg" "$work/odd" --type 11 --quality 90
check "the odd-tile sources (type 0)" 0 "" "$work/odd/p.jpg" "$work/odd" --type 0 --quality 90
recode() { /usr/bin/python3 "$tools/recode_tiles.py" "$@" || exit 1; }
probes="0,0 4,0 0,3 4,3 2,1"
recode "$work/odd/p.lvx" "$work/odd/grey5.lvx" 0 "$probes" "djpeg -pnm | cjpeg -quality 90 -grayscale"
recode "$work/odd/p" "$work/odd/low5" 0 all "djpeg -pnm | cjpeg -quality 90 -sample 1x1"
recode "$work/odd/low5" "$work/odd/low5" 0 "$probes" "djpeg -pnm | cjpeg -quality 50"
recode "$work/odd/p.lvx" "$work/odd/topgrey.lvx" 3 "0,0" "djpeg -pnm | cjpeg -quality 90 -grayscale"
recode "$work/odd/p.lvx" "$work/odd/toprgb.lvx" 3 "0,0" "djpeg -pnm | cjpeg -quality 90 -rgb"
recode "$work/odd/p.lvx" "$work/odd/twogrey.lvx" 2 "0,0" "djpeg -pnm | cjpeg -quality 90 -grayscale"
cat > "$work/odd/tables.py" <<'PY'
import sys
b, out, p = sys.stdin.buffer.read(), bytearray(), 2
out += b[:2]
while True:
    m, n = b[p + 1], int.from_bytes(b[p + 2:p + 4], "big")
    seg = bytearray(b[p:p + 2 + n])
    if m == 0xDB and sys.argv[1] == "slot3":
        q = 4
        while q < len(seg):
            seg[q] += 2
            q += 65
    if m == 0xC0 and sys.argv[1] == "slot3":
        for i in range(seg[9]):
            seg[12 + 3 * i] += 2
    if not (m == 0xC4 and sys.argv[1] == "nodht"):
        out += seg
    if m == 0xDA:
        break
    p += 2 + n
sys.stdout.buffer.write(bytes(out) + b[p + 2 + n:])
PY
for kind in nodht slot3 arith; do
  coder="cjpeg -quality 90 | /usr/bin/python3 $work/odd/tables.py $kind"
  [ "$kind" = arith ] && coder="cjpeg -quality 90 -arithmetic"
  recode "$work/odd/p.lvx" "$work/odd/$kind.lvx" 0 all "djpeg -pnm | $coder" --no-shared-tables
  recode "$work/odd/$kind.lvx" "$work/odd/$kind.lvx" 0 "1,1 3,2" "djpeg -pnm | cjpeg -quality 90 -sample 1x1"
done
# Source, type, output, level compared, the tiles that differ from the source's (any PSNR
# above 30 dB; "-" for none). The two-tile level's second tile, 64 pixels wide in a tile of
# 256, is cut to the level's edge by decoding it, as in any file.
for case in "grey5.lvx|0|grey5|0|-" "grey5.lvx|7|grey5.lvp|0|-" "low5|11|low5.lvx|0|0,0 4,0 2,1 0,3 4,3" \
            "topgrey.lvx|0|topgrey|3|-" "topgrey.lvx|7|topgrey.lvp|3|-" \
            "toprgb.lvx|0|toprgb|3|-" "toprgb.lvx|7|toprgb.lvp|3|0,0" \
            "twogrey.lvx|0|twogrey|2|1,0" "twogrey.lvx|7|twogrey.lvp|2|1,0" \
            "nodht.lvx|11|nodht.lvx|0|1,1 3,2" "slot3.lvx|11|slot3.lvx|0|1,1 3,2" \
            "arith.lvx|11|arith.lvx|0|1,1 3,2"; do
  IFS='|' read -r input type made level want <<< "$case"
  for loaders in 1 8; do
    label="$input to type $type at $loaders loaders"
    rm -rf "$work/odd/out" && mkdir -p "$work/odd/out"
    check "$label" 0 "" "$work/odd/$input" "$work/odd/out" --type "$type" --loaders "$loaders"
    out="$work/odd/out/$made"
    [ -e "$out" ] || { echo "FAIL $label: no $made"; failures=$((failures + 1)); continue; }
    got=$(/usr/bin/python3 "$tools/pyramid_tiles_differ.py" "$work/odd/$input" "$out" "$level")
    [ "$(sed 's/:[0-9.]*//g' <<< "$got")" = "${want/#-/}" ] ||
      { echo "FAIL $label: tiles differing from the source's: '$got', not '$want'"; failures=$((failures + 1)); }
    for worst in $(tr ' ' '\n' <<< "$got" | sed 's/.*://'); do
      [ "${worst%.*}" -ge 30 ] || { echo "FAIL $label: a tile coded again at $worst dB"; failures=$((failures + 1)); }
    done
    case "$made" in
      *.lvx) lvx_reads "$label" "$out" ;;
      *.lvp) /usr/bin/python3 "$tools/check_lvp.py" "$out" --quiet ||
               { echo "FAIL $label: the LVP checker refuses it"; failures=$((failures + 1)); } ;;
    esac
  done
done

finish
