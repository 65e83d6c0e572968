#!/usr/bin/env bash
# A level's coding is the one most of its tiles share, not its first tile's: one tile at another
# quality, and a grey first tile. (level_coding_test.sh takes the tiles coded as RGB or sampled
# otherwise.)
# cost: 91
# Usage: level_quality_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A level's coding is the one most of its tiles share, not its first tile's. One tile of a
# 1023 x 769 picture's folder coded again (RGB-coded, sampled otherwise, or at another
# quality), first, inside or last, costs only itself: copied into an LVX file it is decoded
# and coded again (libtiff reads the file without a warning, its colours right), every other
# whole tile is copied byte for byte, and the file is the same at 1 and 8 loaders; PNG tiles
# are the folder's own decode, exactly but for a tile whose chroma is not the level's, which
# goes through the level's planes (within 40 dB). An LVX and an LVP file whose first
# full-resolution tile alone is grey copy to a folder, an LVP and an LVX file.
mkdir -p "$work/odd"
convert -size 1023x769 plasma:fractal -seed 11 "$work/odd/p.ppm" || exit 1
for s in 1x1 2x2; do
  cjpeg -quality 90 -sample "$s" "$work/odd/p.ppm" > "$work/odd/p$s.jpg" || exit 1
  check "a $s folder to code a tile of again" 0 "" "$work/odd/p$s.jpg" "$work/odd" --type 0
done
for row in "q50-first 1x1 2-0-0 99 -quality 50 -sample 2x2" "q50-inner 1x1 2-1-2 99 -quality 50 -sample 2x2" \
           "q50-last 1x1 2-3-3 99 -quality 50 -sample 2x2"; do
  set -- $row
  name=$1 from=$2 odd=$3 png=$4; shift 4
  folder="$work/odd/$name"
  cp -r "$work/odd/p$from" "$folder"
  djpeg -pnm "$folder/TileGroup0/$odd.jpg" | cjpeg "$@" > "$work/odd/tile.jpg" &&
    mv "$work/odd/tile.jpg" "$folder/TileGroup0/$odd.jpg" || exit 1
  for loaders in 1 8; do
    out="$work/odd/out$loaders"
    mkdir -p "$out"
    check "$name to an LVX file at $loaders loaders" 0 "" "$folder" "$out" --type 11 --loaders "$loaders"
    warnings=$(tiffcp "$out/$name.lvx" "$work/odd/read.tif" 2>&1 > /dev/null)
    [ -z "$warnings" ] || { echo "FAIL $name's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
    rm -f "$work/odd/read.tif"
    psnr "$name to an LVX file at $loaders loaders" "$folder" "$out/$name.lvx" 30
    check "$name to PNG tiles at $loaders loaders" 0 "" "$folder" "$out" --type 15 --loaders "$loaders"
    psnr "$name to PNG tiles at $loaders loaders" "$folder" "$out/$name" "$png"
  done
  cmp -s "$work/odd/out1/$name.lvx" "$work/odd/out8/$name.lvx" ||
    { echo "FAIL $name: another LVX file at 8 loaders than at 1"; failures=$((failures + 1)); }
  /usr/bin/python3 "$tools/check_lvx_openslide.py" "$work/odd/out1/$name.lvx" "$work/odd/p.ppm" 28 > "$work/odd/slide" 2>&1 ||
    { echo "FAIL $name's LVX file in OpenSlide: $(cat "$work/odd/slide")"; failures=$((failures + 1)); }
  /usr/bin/python3 - "$folder" "$work/odd/out1/$name.lvx" "$odd" <<'PY' ||
import sys, tifffile
folder, lvx, odd = sys.argv[1:]
with tifffile.TiffFile(lvx) as tif:
    page = tif.pages[0]
    cols = -(-page.imagewidth // page.tilewidth)
    for i, (at, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
        x, y = i % cols, i // cols
        if "2-%d-%d" % (x, y) == odd or x == cols - 1 or y == -(-page.imagelength // page.tilelength) - 1:
            continue  # the odd tile is coded again, edge tiles are padded
        tif.filehandle.seek(at)
        with open("%s/TileGroup0/2-%d-%d.jpg" % (folder, x, y), "rb") as f:
            assert tif.filehandle.read(count) == f.read(), "tile 2-%d-%d is not the folder's" % (x, y)
PY
    { echo "FAIL $name to an LVX file: its like tiles are not copied byte for byte"; failures=$((failures + 1)); }
  rm -rf "$work"/odd/out*
done
check "a 4:2:0 LVX file to give a grey tile" 0 "" "$work/odd/p2x2.jpg" "$work/odd" --type 11
check "a 4:2:0 LVP file to give a grey tile" 0 "" "$work/odd/p2x2.jpg" "$work/odd" --type 7
for made in lvx lvp; do
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/odd/p2x2.$made" "$work/odd/grey.$made" grey || exit 1
  for type in 0 7 11; do
    mkdir -p "$work/odd/grey-$made-$type"
    check "an $made file with a grey first tile to type $type" 0 "" "$work/odd/grey.$made" "$work/odd/grey-$made-$type" --type "$type"
  done
  warnings=$(tiffcp "$work/odd/grey-$made-11/grey.lvx" "$work/odd/read.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "FAIL the $made file with a grey first tile read by libtiff: $warnings"; failures=$((failures + 1)); }
  rm -f "$work/odd/read.tif"
done

finish
