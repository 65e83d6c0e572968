#!/usr/bin/env bash
# A damaged tile fails a run with one line naming the tile and what its decode said: tiles of
# 12-bit samples, too large sampling factors, cut short, with a restart marker too many, or of
# arithmetic coding. (undecodable_tiles_test.sh takes the other cases.)
# cost: 103
# Usage: damaged_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A damaged full-resolution tile fails a verify, PNG tiles and an LVP file with one line
# that names the tile (level-column-row) and what its decode said, the same at every number
# of loaders (of several bad tiles, the first the traversal meets). Tiles without
# quantisation tables (coded at quality 20, their tables cut out) fail so, and never decode
# with another tile's tables, in an LVX file, a folder and an LVP file. A folder whose first
# tile is CMYK names it alike to an LVX file and to JPEG tiles.
mkdir -p "$work/cause" "$work/cause-out"
convert -size 300x200 gradient:navy-orange -attenuate 0.4 +noise Gaussian "$work/cause/p.ppm" || exit 1
cjpeg -quality 90 "$work/cause/p.ppm" > "$work/cause/p.jpg" || exit 1
for type in 0 7 11; do
  check "the damaged-tile sources (type $type)" 0 "" "$work/cause/p.jpg" "$work/cause" --type "$type" --tile 128
done
for made in lvx lvp folder; do
  src="$work/cause/p.$made" && [ "$made" = folder ] && src="$work/cause/p"
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$src" "$work/cause/nodqt.$made" q20-no-dqt edges || exit 1
done
for kind in precision12 sampling44 half dri1 sof9; do
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/cause/p.lvx" "$work/cause/$kind.lvx" "$kind" 1,1 || exit 1
done
cp -r "$work/cause/p" "$work/cause/cmyk" &&
  convert "$work/cause/p/TileGroup0/2-0-0.jpg" -colorspace CMYK "$work/cause/cmyk/TileGroup0/2-0-0.jpg" || exit 1
tile="Failed to decode raw tile x:1 y:1 on layer 0: tile 2-1-1 (level-column-row) does not decode"
for loaders in 0 1 2 8; do
  for case in "precision12.lvx|6 13 15|$tile (Unsupported JPEG data precision 12)" \
              "sampling44.lvx|6 13 15|$tile (Sampling factors too large for interleaved scan)" \
              "half.lvx|6 13 15|$tile (Corrupt JPEG data: premature end of data segment)" \
              "dri1.lvx|6 13 15|$tile (Corrupt JPEG data: [0-9]* extraneous bytes before marker 0xd9)" \
              "sof9.lvx|6 13 15|$tile (Corrupt JPEG data: .*)"; do
    IFS='|' read -r input types line <<< "$case"
    for type in $types; do
      check "$input to type $type at $loaders loaders" 1 "^failed: $line$" \
        "$work/cause/$input" "$work/cause-out" --type "$type" --loaders "$loaders"
    done
  done
done
[ -z "$(ls -A "$work/cause-out")" ] || { echo "FAIL damaged-tile runs left:"; ls -A "$work/cause-out"; failures=$((failures + 1)); }

finish
