#!/usr/bin/env bash
# Folders whose tiles are sampled otherwise than the tile the reader probes.
# cost: 53
# Usage: sampled_folders_test.sh TOOL
source "$(dirname "$0")/common.sh"

# Folders whose tiles are sampled otherwise than the tile the reader probes: each tile is
# read at its level's sampling, so every output tile has its size and the LVX files verify,
# at every loader count. A 4:2:2 folder with one tile sampled 2x1 1x2 1x1; a 4:2:0 folder of
# 128-pixel tiles (merged in quads by loader threads) with one such tile; a folder whose
# tiles are all sampled 2x2 2x2 2x2 (4:4:4 as a frame sees it), copied into an LVX file and
# back into a folder, which verifies.
mkdir -p "$work/sampled"
convert -size 700x500 plasma:fractal -seed 3 -sampling-factor 4:2:2 "$work/in/s422.jpg" || exit 1
convert -size 1000x700 plasma:fractal -seed 5 -sampling-factor 4:2:0 "$work/in/s420.jpg" || exit 1
check "a 4:2:2 folder" 0 "" "$work/in/s422.jpg" "$work/sampled"
check "a 4:2:0 folder of 128-pixel tiles" 0 "" "$work/in/s420.jpg" "$work/sampled" --tile 128
cp -r "$work/sampled/s422" "$work/sampled/uneven"
cp -r "$work/sampled/s420" "$work/sampled/uneven128"
resample "$work/sampled/uneven/TileGroup0/2-0-0.jpg" -sample 2x1,1x2,1x1
resample "$work/sampled/uneven128/TileGroup0/3-1-1.jpg" -sample 2x1,1x2,1x1
for run in "uneven 2-0-0 256x256 0-0-0 175x125" "uneven128 2-0-0 256x256 0-0-0 250x175"; do
  set -- $run
  for loaders in 0 2 8; do
    out="$work/sampled/out-$1-$loaders"
    mkdir -p "$out"
    check "$1 to type 15 at $loaders loaders" 0 "" "$work/sampled/$1" "$out" --type 15 --loaders "$loaders"
    sizes=$(identify -format "%wx%h " "$out/$1/TileGroup0/$2.png" "$out/$1/TileGroup0/$4.png")
    [ "$sizes" = "$3 $5 " ] || { echo "FAIL $1 to type 15 at $loaders loaders: tiles of $sizes"; failures=$((failures + 1)); }
    check "$1 to type 13 at $loaders loaders" 0 "" "$work/sampled/$1" "$out" --type 13 --loaders "$loaders"
    check "verify of $1's type 13 file at $loaders loaders" 0 "" "$out/$1.lvx" "$out" --type 6
  done
done
cp -r "$work/sampled/s422" "$work/sampled/even2x2"
printf '0;\n1;\n2;\n' > "$work/sampled/scans"
for tile in "$work"/sampled/even2x2/TileGroup0/*.jpg; do
  resample "$tile" -sample 2x2,2x2,2x2 -scans "$work/sampled/scans"
done
check "verify of a folder sampled 2x2 2x2 2x2" 0 "" "$work/sampled/even2x2" "$work/sampled" --type 6
check "that folder to an LVX file" 0 "" "$work/sampled/even2x2" "$work/sampled" --type 11
check "verify of its LVX file" 0 "" "$work/sampled/even2x2.lvx" "$work/sampled" --type 6
for loaders in 0 2 8; do
  mkdir -p "$work/sampled/back$loaders"
  check "its LVX file to a folder at $loaders loaders" 0 "" "$work/sampled/even2x2.lvx" "$work/sampled/back$loaders" --loaders "$loaders"
  check "verify of that folder at $loaders loaders" 0 "" "$work/sampled/back$loaders/even2x2" "$work/sampled" --type 6 --loaders "$loaders"
done

finish
