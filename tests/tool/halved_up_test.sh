#!/usr/bin/env bash
# Folders whose smaller levels were halved rounding up, as other tilers write them.
# cost: 112
# Usage: halved_up_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A folder whose smaller levels were halved rounding up (1001 x 701, then 501 x 351 and
# 251 x 176), as other tilers write them, is read at the sizes its tiles are stored at: it
# is copied into an LVX file (its smaller levels cut by a pixel to ours), decoded into PNG
# tiles and verified, at 1 and 8 loaders alike.
mkdir -p "$work/up"
convert -seed 7 -size 1001x701 plasma:fractal "$work/up/p.png" || exit 1
/usr/bin/python3 "$tools/make_halved_up_folder.py" "$work/up/p.png" "$work/up/halved" 256 90 || exit 1
for loaders in 1 8; do
  out="$work/up/out$loaders"
  mkdir -p "$out/png"
  check "a folder halved up to an LVX file at $loaders loaders" 0 "" "$work/up/halved" "$out" --type 11 --loaders "$loaders"
  warnings=$(tiffcp "$out/halved.lvx" "$work/up/read.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "FAIL the halved-up folder's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
  rm -f "$work/up/read.tif"
  psnr "a folder halved up to an LVX file at $loaders loaders" "$work/up/halved" "$out/halved.lvx" 40
  check "a folder halved up to type 13 at $loaders loaders" 0 "" "$work/up/halved" "$out" --type 13 --loaders "$loaders"
  check "a folder halved up to type 15 at $loaders loaders" 0 "" "$work/up/halved" "$out/png" --type 15 --loaders "$loaders"
  psnr "a folder halved up to type 15 at $loaders loaders" "$work/up/halved" "$out/png/halved" 40
  check "verify of a folder halved up at $loaders loaders" 0 "" "$work/up/halved" "$out" --type 6 --loaders "$loaders"
done
cmp -s "$work/up/out1/halved.lvx" "$work/up/out8/halved.lvx" ||
  { echo "FAIL a folder halved up: another LVX file at 8 loaders than at 1"; failures=$((failures + 1)); }
/usr/bin/python3 "$tools/check_lvx_openslide.py" "$work/up/out1/halved.lvx" "$work/up/p.png" 30 > "$work/up/slide" 2>&1 ||
  { echo "FAIL the halved-up folder's LVX file in OpenSlide: $(cat "$work/up/slide")"; failures=$((failures + 1)); }

# Folders halved rounding up whose sides lie just past a power of two times the tile size
# have one level more than halving down gives (513 x 257: 257 x 129 and 129 x 65, 9 tiles,
# not 256 x 128 and 7): they are read at their own levels, copied into an LVX file (the level
# that has no place in ours left out), decoded and verified, at 0 and 8 loaders. One whose
# tile count fits neither rule, or whose files or single-tile level do not fit the rule its
# count fits, is refused with the counts or the file on the failed line.
mkdir -p "$work/more"
for size in 513x257 2049x1025; do
  convert -seed 3 -size "$size" plasma:fractal "$work/more/p$size.png" || exit 1
  /usr/bin/python3 "$tools/make_halved_up_folder.py" "$work/more/p$size.png" "$work/more/z$size" 256 90 || exit 1
  for loaders in 0 8; do
    out="$work/more/out$loaders"
    mkdir -p "$out/png"
    label="a $size folder of one level more"
    check "$label to an LVX file at $loaders loaders" 0 "" "$work/more/z$size" "$out" --type 11 --loaders "$loaders"
    warnings=$(tiffcp "$out/z$size.lvx" "$work/more/read.tif" 2>&1 > /dev/null)
    [ -z "$warnings" ] || { echo "FAIL $label: its LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
    rm -f "$work/more/read.tif"
    psnr "$label to an LVX file at $loaders loaders" "$work/more/z$size" "$out/z$size.lvx" 40
    check "verify of the LVX file of $label at $loaders loaders" 0 "" "$out/z$size.lvx" "$out" --type 6 --loaders "$loaders"
    check "$label to type 13 at $loaders loaders" 0 "" "$work/more/z$size" "$out" --type 13 --loaders "$loaders"
    check "$label to type 15 at $loaders loaders" 0 "" "$work/more/z$size" "$out/png" --type 15 --loaders "$loaders"
    psnr "$label to type 15 at $loaders loaders" "$work/more/z$size" "$out/png/z$size" 40
    check "verify of $label at $loaders loaders" 0 "" "$work/more/z$size" "$out" --type 6 --loaders "$loaders"
  done
  cmp -s "$work/more/out0/z$size.lvx" "$work/more/out8/z$size.lvx" ||
    { echo "FAIL a $size folder of one level more: another LVX file at 8 loaders than at 0"; failures=$((failures + 1)); }
done
# The copy keeps the folder's 256-pixel tiles whatever is asked, and says so.
check "a folder of one level more to an LVX file of tiles of 144" 0 "" "$work/more/z513x257" "$work/more" --type 11 --tile 144
grep -q "^Tile size 144 x 144 was asked: the LVX file has the source's tiles of 256 x 256, copied as they are$" "$work/out" ||
  { echo "FAIL --tile 144 from a folder of 256: no line says the tiles are 256"; cat "$work/out"; failures=$((failures + 1)); }
tiffinfo "$work/more/z513x257.lvx" 2>/dev/null | grep -q "Tile Width: 256 Tile Length: 256" ||
  { echo "FAIL --tile 144 from a folder of 256: the LVX file's tiles are not 256"; failures=$((failures + 1)); }
# Our own folder of that size halves down, 7 tiles, and reads as ever.
check "our folder of 513 x 257" 0 "" "$work/more/p513x257.png" "$work/more" --type 0
check "our folder of 513 x 257 to an LVX file" 0 "" "$work/more/p513x257" "$work/more/out0" --type 11
grep -q 'NUMTILES="7"' "$work/more/p513x257/ImageProperties.xml" ||
  { echo "FAIL our folder of 513 x 257 does not hold 7 tiles"; failures=$((failures + 1)); }
for bad in count lastfile topframe; do
  cp -r "$work/more/z513x257" "$work/more/$bad"
done
sed -i 's/NUMTILES="9"/NUMTILES="8"/' "$work/more/count/ImageProperties.xml"
rm "$work/more/lastfile/TileGroup0/2-2-1.jpg"
cp "$work/more/p513x257/TileGroup0/0-0-0.jpg" "$work/more/topframe/TileGroup0/0-0-0.jpg"
lumivex="^failed: Error: can't create Lumivex loader for .*"
fitsUp='Its NUMTILES="9" fits a 513 x 257 image in tiles of 256 only with its levels halved rounding up, but'
for case in "count|${lumivex}count\. ImageProperties.xml says NUMTILES=\"8\", but a 513 x 257 image in tiles of 256 has 7 with its levels halved rounding down, 9 with them halved rounding up$" \
            "lastfile|${lumivex}lastfile\. $fitsUp the last tile of that full resolution is not there: its file TileGroup0/2-2-1.jpg is missing$" \
            "topframe|${lumivex}topframe\. $fitsUp its single-tile level's tile TileGroup0/0-0-0.jpg is 256 x 128, not 129 x 65$"; do
  IFS='|' read -r input line <<< "$case"
  for type in 11 15 6; do
    check "a folder of one level more refused ($input, type $type)" 1 "$line" "$work/more/$input" "$work/more/out0" --type "$type"
  done
done

finish
