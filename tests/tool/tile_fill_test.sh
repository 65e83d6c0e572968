#!/usr/bin/env bash
# Tiles whose source claims far more bytes than their JPEG stream (fill after it, up to just
# under the most a tile is read to) are read only up to their end marker: a folder's tile
# files, an LVX file's and a tiled TIFF file's tile byte counts and an LVP file's records,
# each padded over a sparse tail, convert and verify within a memory bound far below what
# reading the claims would take, into the same output as without the fill; a folder whose
# single-tile level's tile is followed by fill past that most is read as its other tiles are.
# Usage: tile_fill_test.sh TOOL
# cost: 90
source "$(dirname "$0")/common.sh"

# Nine tiles of 2048 in three levels, 256 MiB claimed by each: read whole, they take
# gigabytes. Outputs are compared as one loader and no encoder threads write them.
fill=$((256 << 20))
bound_kib=$((1 << 20))
/usr/bin/python3 -c "
from PIL import Image
g = [Image.linear_gradient('L').resize((4200, 2200)), Image.radial_gradient('L').resize((4200, 2200))]
pic = Image.merge('RGB', (g[0], g[1], g[0].transpose(Image.ROTATE_180)))
pic.save('$work/in/pic.jpg', quality=90)
pic.save('$work/in/pic.tif')
" || exit 1
mkdir -p "$work/plain" "$work/padded"
check "the folder" 0 "" "$work/in/pic.jpg" "$work/plain" --type 0 --tile 2048
check "the LVX file" 0 "" "$work/plain/pic" "$work/plain" --type 11
check "the LVP file" 0 "" "$work/plain/pic.lvx" "$work/plain" --type 7
tiffcp -c jpeg:90 -t -w 2048 -l 2048 "$work/in/pic.tif" "$work/plain/pic.tif" || exit 1
[ "$(ls "$work/plain/pic/TileGroup0" | wc -l)" = 9 ] || fail "the folder does not hold 9 tiles"

cp -r "$work/plain/pic" "$work/padded/pic"
for f in "$work/padded/pic/TileGroup0/"*.jpg; do truncate -s $fill "$f"; done
for kind in lvx:tiff lvp:lvp tif:tiff; do
  cp "$work/plain/pic.${kind%%:*}" "$work/padded/pic.${kind%%:*}"
  /usr/bin/python3 "$repo/tools/pad_tile_bytes.py" "${kind##*:}" "$work/padded/pic.${kind%%:*}" $fill || exit 1
done

# The peak the tool prints (its resident memory: a sanitizer's reserved address space does
# not count) stays under the bound.
peak_within() {  # label
  local peak
  peak=$(sed -n 's/^peak \([0-9]*\) KiB.*/\1/p' "$work/out")
  [ -n "$peak" ] || { fail "$1: the tool printed no peak"; return; }
  [ "$peak" -lt $bound_kib ] || fail "$1: peak $peak KiB, not under $bound_kib KiB"
}

# Each padded source converts as its plain twin does, byte for byte, and verifies.
for case in "folder|pic|11|lvx" "LVX file|pic.lvx|0|folder" "LVP file|pic.lvp|0|folder" \
            "TIFF file|pic.tif|11|lvx"; do
  IFS='|' read -r label input type made <<< "$case"
  for side in plain padded; do
    rm -rf "$work/out-$side"; mkdir -p "$work/out-$side"
    check "the $side $label (type $type)" 0 "" "$work/$side/$input" "$work/out-$side" --type $type \
      --loaders 1 --encoders 0
    [ $side = padded ] && peak_within "the padded $label (type $type)"
  done
  diff -r "$work/out-plain" "$work/out-padded" > /dev/null ||
    fail "the padded $label (type $type) does not give the plain one's $made"
  check "verify of the padded $label" 0 "" "$work/padded/$input" "$work/padded" --type 6
  peak_within "verify of the padded $label"
done

# The single-tile level's tile followed by fill past the most a tile file is read to (the
# full resolution's tiles likewise) is read up to its end marker, as the others are.
cp -r "$work/plain/pic" "$work/top"
for f in "$work/top/TileGroup0/0-0-0.jpg" "$work/top/TileGroup0/2-1-1.jpg"; do truncate -s 300M "$f"; done
check "verify of a folder whose tiles 0-0-0 and 2-1-1 run on with fill to 300 MB" 0 "" "$work/top" "$work/padded" --type 6
peak_within "verify of the folder with fill past the cap"

finish
