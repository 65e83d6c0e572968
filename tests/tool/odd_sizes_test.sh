#!/usr/bin/env bash
# Every JPEG tile of an LVX file is a whole frame, edge tiles of odd-sized pictures too;
# folders keep their cut edge tiles.
# cost: 63
# Usage: odd_sizes_test.sh TOOL
source "$(dirname "$0")/common.sh"

# Every JPEG tile of an LVX file is a whole TileWidth x TileLength frame, edge tiles too, on
# every path: OpenSlide reads each level whole (its full resolution close to the picture, its
# last tile column and row too) and libtiff reads every tile without "Improper JPEG
# strip/tile size". Odd-sized pictures (700 x 500 at 256-pixel tiles, 300 x 200 at 128)
# converted from the picture, its folder, its LVX and LVP files, and a tiled JPEG TIFF of it
# that libtiff wrote (128-pixel tiles, tables in JPEGTables).
mkdir -p "$work/odd"
lvx_whole_frames() {  # label, LVX file, reference picture
  local line warned
  line=$(/usr/bin/python3 "$tools/check_lvx_openslide.py" "$2" "$3" 2>&1) ||
    { echo "FAIL $1: $line"; failures=$((failures + 1)); }
  tiffcp "$2" "$work/odd/read.tif" > "$work/odd/read.err" 2>&1
  warned=$(grep -c "Improper JPEG strip/tile size" "$work/odd/read.err")
  [ "$warned" = 0 ] || { echo "FAIL $1: libtiff warns of $warned tiles, first: $(grep -m1 "Improper JPEG" "$work/odd/read.err")"; failures=$((failures + 1)); }
  rm -f "$work/odd/read.tif"
}
for run in "700x500 256" "300x200 128"; do
  set -- $run
  size=$1 tile=$2
  dir="$work/odd/$size"
  mkdir -p "$dir/made" "$dir/lvx"
  convert -seed 7 -size "$size" plasma:fractal -depth 8 "$dir/odd.ppm" || exit 1
  cjpeg -quality 92 "$dir/odd.ppm" > "$dir/odd.jpg" || exit 1
  djpeg -pnm "$dir/odd.jpg" > "$dir/shows.ppm" || exit 1
  convert "$dir/shows.ppm" -compress none "$dir/shows.tif" || exit 1
  tiffcp -c jpeg:90 -t -w 128 -l 128 "$dir/shows.tif" "$dir/odd.tif" || exit 1
  for type in 0 11 7; do
    check "the $size picture to type $type at $tile-pixel tiles" 0 "" "$dir/odd.jpg" "$dir/made" --type "$type" --tile "$tile"
  done
  for source in odd.jpg made/odd made/odd.lvx made/odd.lvp odd.tif; do
    out="$dir/lvx/$(echo "$source" | tr '/.' '--')"
    mkdir -p "$out"
    check "the $size $source to an LVX file" 0 "" "$dir/$source" "$out" --type 11 --tile "$tile"
    lvx_whole_frames "the $size $source to an LVX file" "$out/odd.lvx" "$dir/shows.ppm"
  done
done
# Folders keep their cut edge tiles: the corner of the 700 x 500 folder's base is 188 x 244.
sizes=$(identify -format "%wx%h " "$work/odd/700x500/made/odd/TileGroup0/2-2-1.jpg")
[ "$sizes" = "188x244 " ] || { echo "FAIL the 700 x 500 folder's corner tile is $sizes"; failures=$((failures + 1)); }
# An LVX file written with cut edge tiles (as they were before every tile became a whole
# frame) still verifies and converts: to a folder that keeps the cut sizes, to an LVP file,
# and to an LVX file of whole frames.
/usr/bin/python3 "$tools/make_cut_edge_lvx.py" "$work/odd/cut.lvx" > /dev/null || exit 1
mkdir -p "$work/odd/from-cut"
check "verify of an LVX file with cut edge tiles" 0 "" "$work/odd/cut.lvx" "$work/odd/from-cut" --type 6
for type in 0 11 7; do
  check "an LVX file with cut edge tiles to type $type" 0 "" "$work/odd/cut.lvx" "$work/odd/from-cut" --type "$type"
done
sizes=$(cd "$work/odd/from-cut/cut/TileGroup0" && identify -format "%f %wx%h\n" 2-1-0.jpg 2-2-0.jpg 2-0-1.jpg 2-2-1.jpg 1-1-0.jpg 0-0-0.jpg | tr '\n' ' ')
[ "$sizes" = "2-1-0.jpg 128x128 2-2-0.jpg 44x128 2-0-1.jpg 128x72 2-2-1.jpg 44x72 1-1-0.jpg 22x100 0-0-0.jpg 75x50 " ] ||
  { echo "FAIL the folder of the LVX file with cut edge tiles has tiles of $sizes"; failures=$((failures + 1)); }
check "verify of its folder" 0 "" "$work/odd/from-cut/cut" "$work/odd/from-cut" --type 6
/usr/bin/python3 "$tools/check_lvp.py" "$work/odd/from-cut/cut.lvp" > /dev/null ||
  { echo "FAIL the LVP file of the LVX file with cut edge tiles does not check"; failures=$((failures + 1)); }
check "verify of its LVP file" 0 "" "$work/odd/from-cut/cut.lvp" "$work/odd/from-cut" --type 6
check "verify of its LVX file" 0 "" "$work/odd/from-cut/cut.lvx" "$work/odd/from-cut" --type 6
lvx_whole_frames "the LVX file with cut edge tiles to an LVX file" "$work/odd/from-cut/cut.lvx" "$work/odd/cut.ppm"

finish
