#!/usr/bin/env bash
# Tiles of our folders coded again as another tiler or an editor leaves them: a grey or an
# RGB-coded first tile. (recoded_tiles_test.sh and recoded_top_tiles_test.sh take the other
# cases.)
# cost: 73
# Usage: recoded_first_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

# The picture of the folders coded again.
mkdir -p "$work/sampling"
convert -seed 5 -size 700x500 plasma:fractal "$work/sampling/p.ppm" || exit 1

# Tiles of our folders coded again as another tiler or an editor leaves them. A tile of a
# 128-pixel folder with other tables or another sampling is not merged with its quad on
# their coefficients: the 256-pixel tile that holds it is the folder's own decode (within
# 40 dB), the same at every loader count, in a folder of PNG tiles and in an LVX file of
# them. A single-tile level sampled otherwise costs only itself: the LVX file copies the
# full resolution byte for byte and a PNG folder is its exact decode. A grey or RGB-coded
# first tile is decoded and coded again like its neighbours. Each also to an LVX file of
# JPEG tiles, where a tile coded unlike its level is coded again as its level's.
mkdir -p "$work/recoded"
cjpeg -quality 90 "$work/sampling/p.ppm" > "$work/recoded/p.jpg" || exit 1
check "a 256-pixel folder to code again" 0 "" "$work/recoded/p.jpg" "$work/recoded" --type 0
for recode in "grey 2-0-0 -grayscale" "rgb 2-0-0 -rgb"; do
  set -- $recode
  name=$1 tile=$2; shift 2
  case $tile in 3-1-1) from=p128 ;; *) from=p ;; esac
  cp -r "$work/recoded/$from" "$work/recoded/$name"
  resample "$work/recoded/$name/TileGroup0/$tile.jpg" "$@"
  for loaders in 0 1 8; do
    out="$work/recoded/out$loaders"
    mkdir -p "$out"
    check "$name to type 15 at $loaders loaders" 0 "" "$work/recoded/$name" "$out" --type 15 --loaders "$loaders"
    psnr "$name to type 15 at $loaders loaders" "$work/recoded/$name" "$out/$name" 40
    check "$name to type 13 at $loaders loaders" 0 "" "$work/recoded/$name" "$out" --type 13 --loaders "$loaders"
    mkdir -p "$out/back"
    check "$name's type 13 file to PNG tiles" 0 "" "$out/$name.lvx" "$out/back" --type 15
    psnr "$name to type 13 at $loaders loaders" "$work/recoded/$name" "$out/back/$name" 40
    mkdir -p "$out/jpeg"
    check "$name to type 11 at $loaders loaders" 0 "" "$work/recoded/$name" "$out/jpeg" --type 11 --loaders "$loaders"
    psnr "$name to type 11 at $loaders loaders" "$work/recoded/$name" "$out/jpeg/$name.lvx" 40
  done
  for loaders in 1 8; do
    diff -r "$work/recoded/out0/$name" "$work/recoded/out$loaders/$name" > /dev/null ||
      { echo "FAIL $name to type 15: other PNG tiles at $loaders loaders than at 0"; failures=$((failures + 1)); }
  done
  rm -rf "$work"/recoded/out*
done

finish
