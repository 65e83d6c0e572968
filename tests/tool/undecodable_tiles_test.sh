#!/usr/bin/env bash
# A tile that cannot be decoded fails a run with one line naming the tile and why: tiles
# without quantisation tables, a CMYK first tile, a single-tile level that cannot be read.
# (damaged_tiles_test.sh takes the other cases.)
# cost: 42
# Usage: undecodable_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

# Tiles without
# quantisation tables (coded at quality 20, their tables cut out) fail so, and never decode
# with another tile's tables, in an LVX file, a folder and an LVP file. A folder whose first
# tile is CMYK names it alike to an LVX file and to JPEG tiles.
source "$here/damaged_sources.sh"
damaged_sources nodqt cmyk
check_table "$work/cause" "$work/cause-out" "0 1 2 8" \
  "nodqt.lvx|6|$damaged_tile (Quantization table 0x00 was not defined)" \
  "nodqt.folder|6|$damaged_tile (Quantization table 0x00 was not defined)" \
  "nodqt.lvp|6|$damaged_tile (Quantization table 0x00 was not defined)" \
  "nodqt.lvx|13 15|$damaged_tile (Quantization table 0x00 was not defined)" \
  "nodqt.folder|13 15|$damaged_tile (Quantization table 0x00 was not defined)" \
  "nodqt.lvp|13 15|$damaged_tile (Quantization table 0x00 was not defined)" \
  "cmyk|13|Failed to decode raw tile x:0 y:0 on layer 0: tile 2-0-0 (level-column-row) does not decode (its 4 components are not coded as Y, Cb and Cr)" \
  "cmyk|11|.*2-0-0 (level-column-row) .*4 components.*"
# A folder whose single-tile level cannot be read (its frame 0 x 0, of 12-bit samples, or
# of one component before a scan of three) is refused naming that tile and why.
for case in "h0|Empty JPEG image (DNL not supported)" "p12|Unsupported JPEG data precision 12" \
            "c1|Bogus marker length"; do
  IFS='|' read -r kind why <<< "$case"
  cp -r "$work/cause/p" "$work/cause/top$kind"
  /usr/bin/python3 - "$work/cause/top$kind/TileGroup0/0-0-0.jpg" "$kind" <<'PY' || exit 1
import sys
b = bytearray(open(sys.argv[1], "rb").read())
i = b.index(b"\xff\xc0")
if sys.argv[2] == "h0":
    b[i + 5:i + 9] = bytes(4)
elif sys.argv[2] == "p12":
    b[i + 4] = 12
else:
    b[i + 9] = 1
open(sys.argv[1], "wb").write(b)
PY
  for type in 11 15; do
    check "a folder whose tile 0-0-0 is $kind to type $type" 1 \
      "^failed: Error: can't create Lumivex loader for .*top$kind\. Tile 0-0-0 (level-column-row) does not decode ($why)$" \
      "$work/cause/top$kind" "$work/cause-out" --type "$type"
  done
done
damaged_runs_left_nothing

finish
