#!/usr/bin/env bash
# Sources whose first tile cannot be read fail naming it, and failed runs remove what they
# made.
# cost: 59
# Usage: named_sources_test.sh TOOL
source "$(dirname "$0")/common.sh"

# The strip file, to damage.
convert -size 300x400 gradient:red-blue -depth 8 -compress none "$work/in/strips-source.tif" || exit 1
tiffcp -c jpeg -r 32 "$work/in/strips-source.tif" "$work/in/strips.tif" || exit 1

# A source whose first tile cannot be read fails naming that tile and why, with the same
# line at any number of loaders: a folder without it, an LVX file whose first tile's frame
# is 129 pixels wide or holds no bytes, an LVP file whose first tile's table block has no
# frame. A verify of a strip file with an empty strip names the strip as its conversion does.
mkdir -p "$work/named" "$work/named-out"
convert -size 700x500 gradient:navy-orange -attenuate 0.4 +noise Gaussian "$work/named/p.ppm" || exit 1
cjpeg -quality 90 "$work/named/p.ppm" > "$work/named/p.jpg" || exit 1
check "the named sources' folder" 0 "" "$work/named/p.jpg" "$work/named" --type 0
check "the named sources' LVX file" 0 "" "$work/named/p.jpg" "$work/named" --type 11
check "the named sources' LVP file" 0 "" "$work/named/p.jpg" "$work/named" --type 7
cp -r "$work/named/p" "$work/named/nofirst" && rm "$work/named/nofirst/TileGroup0/2-0-0.jpg"
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvx" "$work/named/w129.lvx" width129 || exit 1
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvx" "$work/named/empty.lvx" empty || exit 1
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvp" "$work/named/noframe.lvp" soi-eoi || exit 1
cp "$work/in/strips.tif" "$work/named/strip1.tif"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/named/strip1.tif" 0 279 0 1 || exit 1
raw="Raw tile 2-0-0 (level-column-row) cannot be copied"
check_table --literal "$work/named" "$work/named-out" "0 2 8" \
  "nofirst|11|$raw: its file TileGroup0/2-0-0.jpg is missing" \
  "nofirst|15|Failed to load raw tile x:0 y:0 on layer 0: tile 2-0-0 (level-column-row) cannot be read: its file TileGroup0/2-0-0.jpg is missing" \
  "w129.lvx|11|$raw: its frame is 129x256, not 256x256" \
  "w129.lvx|0|$raw: its frame is 129x256, not 256x256" \
  "empty.lvx|11|$raw: its byte count is 0" \
  "empty.lvx|0|$raw: its byte count is 0" \
  "noframe.lvp|7|$raw: its table block 7 has no frame header" \
  "strip1.tif|6|Failed to load next strip: TIFF JPEG strip 1 cannot be decoded: its byte count is 0"
[ -z "$(ls -A "$work/named-out")" ] || { echo "FAIL named failures left:"; ls -A "$work/named-out"; failures=$((failures + 1)); }
# An LVX file whose first tile carries no Huffman tables (it decodes with the standard ones)
# makes the same LVP file at every number of loaders, whose every tile decodes.
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvx" "$work/named/nodht.lvx" no-dht || exit 1
for loaders in 0 2 8; do
  mkdir -p "$work/nodht$loaders"
  check "an LVX file without first-tile Huffman tables to an LVP file at $loaders loaders" 0 "" \
    "$work/named/nodht.lvx" "$work/nodht$loaders" --type 7 --loaders "$loaders"
done
{ cmp -s "$work/nodht0/nodht.lvp" "$work/nodht2/nodht.lvp" && cmp -s "$work/nodht0/nodht.lvp" "$work/nodht8/nodht.lvp"; } ||
  { echo "FAIL the LVP files of the tile without Huffman tables differ with the loaders"; failures=$((failures + 1)); }
/usr/bin/python3 "$tools/check_lvp.py" "$work/nodht0/nodht.lvp" > /dev/null ||
  { echo "FAIL the LVP file of the tile without Huffman tables does not check"; failures=$((failures + 1)); }

# A failed run removes the folder it made, with the tiles it wrote: an LVX file whose later
# tile holds 10 bytes to a folder, and a folder whose edge tile is cut in half to PNG tiles.
mkdir -p "$work/halfmade"
cp "$work/named/p.lvx" "$work/named/late.lvx"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/named/late.lvx" 0 325 10 5 || exit 1
cp -r "$work/named/p" "$work/named/edge"
edge="$work/named/edge/TileGroup0/2-2-1.jpg"
head -c $(($(stat -c %s "$edge") / 2)) "$edge" > "$edge.cut" && mv "$edge.cut" "$edge"
for loaders in 0 2 8; do
  check "an LVX file with a damaged later tile to a folder at $loaders loaders" 1 \
    "^failed: Raw tile 2-2-1 (level-column-row) cannot be copied: " \
    "$work/named/late.lvx" "$work/halfmade" --type 0 --loaders "$loaders"
  check "a folder with a damaged edge tile to PNG tiles at $loaders loaders" 1 "^failed: " \
    "$work/named/edge" "$work/halfmade" --type 15 --loaders "$loaders"
done
[ -z "$(ls -A "$work/halfmade")" ] || { echo "FAIL failed runs left half-made folders:"; find "$work/halfmade" | head; failures=$((failures + 1)); }

finish
