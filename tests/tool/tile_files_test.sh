#!/usr/bin/env bash
# Tile files whose components are named R, G and B, followed by fill, or claiming gigabytes.
# cost: 32
# Usage: tile_files_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A JFIF tile whose components are named R, G and B is YCbCr, as every JPEG library reads it
# (only an LVP file's table blocks hold RGB under such names), and a tile file followed by
# 200 MiB of fill (sparse files: nothing is written) is its tile up to its end marker. Each
# to an LVX file that libtiff reads without a warning, to PNG tiles and, by way of that LVX
# file, to an LVP file; every tile is the folder's own decode. The fill stays behind and is
# never read whole: the LVX file is no larger than the good folder's. An LVX file whose tile
# claims gigabytes is refused naming the tile, before anything is allocated on its word.
mkdir -p "$work/ids"
convert -size 1100x900 -seed 5 plasma:fractal "$work/ids/p.ppm" || exit 1
cjpeg -quality 90 -sample 1x1 "$work/ids/p.ppm" > "$work/ids/p.jpg" || exit 1
check "a 1x1 folder for odd tiles" 0 "" "$work/ids/p.jpg" "$work/ids" --type 0
cp -r "$work/ids/p" "$work/ids/rgbids"
djpeg -pnm "$work/ids/p/TileGroup0/3-2-1.jpg" | cjpeg -quality 90 -sample 1x1 > "$work/ids/rgbids/TileGroup0/3-2-1.jpg" || exit 1
/usr/bin/python3 - "$work/ids/rgbids/TileGroup0/3-2-1.jpg" <<'PY' || exit 1
import sys
b = bytearray(open(sys.argv[1], "rb").read())
i = 2
while b[i + 1] != 0xDA:
    if b[i + 1] == 0xC0:
        b[i + 10:i + 19:3] = b"RGB"
    i += 2 + (b[i + 2] << 8 | b[i + 3])
b[i + 5:i + 11:2] = b"RGB"
open(sys.argv[1], "wb").write(b)
PY
cp -r "$work/ids/p" "$work/ids/fill"
for t in 3-0-0 3-4-0 3-0-3 3-4-3 3-2-0 3-0-1 3-4-1 3-2-3 3-2-1; do
  truncate -s +200M "$work/ids/fill/TileGroup0/$t.jpg" || exit 1
done
mkdir -p "$work/ids/good" "$work/ids/claim-out"
check "the good 1x1 folder to an LVX file" 0 "" "$work/ids/p" "$work/ids/good" --type 11
for name in rgbids fill; do
  folder="$work/ids/$name" out="$work/ids/out-$name"
  mkdir -p "$out/png" "$out/lvp" "$out/back"
  check "$name to an LVX file" 0 "" "$folder" "$out" --type 11
  warnings=$(tiffcp "$out/$name.lvx" "$work/ids/read.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "FAIL $name's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
  rm -f "$work/ids/read.tif"
  psnr "$name to an LVX file" "$folder" "$out/$name.lvx" 40
  check "$name to PNG tiles" 0 "" "$folder" "$out/png" --type 15
  psnr "$name to PNG tiles" "$folder" "$out/png/$name" 40
  check "$name's LVX file to an LVP file" 0 "" "$out/$name.lvx" "$out/lvp" --type 7
  /usr/bin/python3 "$tools/check_lvp.py" "$out/lvp/$name.lvp" > /dev/null ||
    { echo "FAIL $name's LVP file does not check"; failures=$((failures + 1)); }
  check "$name's LVP file to PNG tiles" 0 "" "$out/lvp/$name.lvp" "$out/back" --type 15
  psnr "$name's LVP file to PNG tiles" "$folder" "$out/back/$name" 40
done
size=$(stat -c %s "$work/ids/out-fill/fill.lvx")
[ "$size" -le "$(stat -c %s "$work/ids/good/p.lvx")" ] ||
  { echo "FAIL the folder with fill made an LVX file of $size bytes"; failures=$((failures + 1)); }
cp "$work/ids/good/p.lvx" "$work/ids/claim.lvx"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/ids/claim.lvx" 0 325 3000000000 0 || exit 1
truncate -s +3G "$work/ids/claim.lvx" || exit 1
check "an LVX file whose tile claims 3 GB" 1 \
  "^failed: .*tile 3-0-0 (level-column-row) cannot be read: its byte count of 3000000000 is more than a 256x256 tile can need$" \
  "$work/ids/claim.lvx" "$work/ids/claim-out" --type 15


finish
