#!/usr/bin/env bash
# The LVP output: our checker reads its files and a verify passes them; sources it cannot take
# (arithmetic-coded tiles, sources read in tiles only) are refused before anything is written.
# cost: 26
# Usage: lvp_output_test.sh TOOL
source "$(dirname "$0")/common.sh"

convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1
mkdir -p "$work/out1"
check "a conversion" 0 "" "$work/in/photo.jpg" "$work/out1"

# An LVP file: our checker decodes every tile, a verify run passes it, and a damaged record
# fails the verify run with its reason.
mkdir -p "$work/lvp"
check "an LVP file" 0 "" "$work/in/photo.jpg" "$work/lvp" --type 7
/usr/bin/python3 "$(dirname "$0")/../../tools/check_lvp.py" "$work/lvp/photo.lvp" > /dev/null ||
  { echo "FAIL the LVP file does not check"; failures=$((failures + 1)); }
check "verify of the LVP file" 0 "" "$work/lvp/photo.lvp" "$work/lvp" --type 6
size=$(stat -c %s "$work/lvp/photo.lvp")
head -c 100 /dev/zero | tr '\0' 'Z' |
  dd of="$work/lvp/photo.lvp" bs=1 seek=$((size - 150)) conv=notrunc status=none
check "verify of a damaged LVP file" 1 "^failed: " "$work/lvp/photo.lvp" "$work/lvp" --type 6

# An LVX file of arithmetic-coded tiles (the folder's tiles coded again by cjpeg, copied
# into an LVX file) is refused for an LVP file before anything is written, with the same
# reason on every run at any number of loaders. It still makes a folder and an LVX file.
mkdir -p "$work/arith" "$work/arith-lvx" "$work/arith-lvp" "$work/arith-copies"
cp -r "$work/out1/photo" "$work/arith/photo"
for tile in "$work"/arith/photo/TileGroup*/*.jpg; do
  djpeg -pnm "$tile" | cjpeg -arithmetic -quality 90 > "$tile.new" && mv "$tile.new" "$tile" || exit 1
done
check "a folder of arithmetic-coded tiles to an LVX file" 0 "" "$work/arith/photo" "$work/arith-lvx" --type 11
for loaders in 0 1 8 8 8 8 8 8; do
  check "an LVX file of arithmetic-coded tiles to an LVP file, $loaders loaders" 1 \
    "^failed: Arithmetic-coded JPEG tiles cannot be made into an LVP file: the LVP output codes them again with their level's Huffman tables, which such tiles do not carry$" \
    "$work/arith-lvx/photo.lvx" "$work/arith-lvp" --type 7 --loaders "$loaders"
done
[ -z "$(ls -A "$work/arith-lvp")" ] || { echo "FAIL refused arithmetic LVP runs left:"; ls -A "$work/arith-lvp"; failures=$((failures + 1)); }
for type in 0 11; do
  check "an LVX file of arithmetic-coded tiles to type $type" 0 "" "$work/arith-lvx/photo.lvx" "$work/arith-copies" --type "$type"
done

# The LVP output reads strips: a pyramid folder and a tiled TIFF file, read in tiles only,
# are refused for it with the reason, and nothing is written.
convert "$work/in/photo.jpg" -define tiff:tile-geometry=128x128 -compress jpeg "$work/in/tiled.tif" || exit 1
mkdir -p "$work/lvp-refused"
for input in "$work/out1/photo" "$work/in/tiled.tif"; do
  check "$(basename "$input") to an LVP file" 1 \
    "^failed: Cannot make an LVP file from $input: the LVP output reads its source in strips, and this source is read in tiles only$" \
    "$input" "$work/lvp-refused" --type 7
done
[ -z "$(ls "$work/lvp-refused")" ] || { echo "FAIL refused LVP runs left outputs behind:"; ls "$work/lvp-refused"; failures=$((failures + 1)); }

finish
