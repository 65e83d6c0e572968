#!/usr/bin/env bash
# Every LVX file opens in libtiff, whatever the sampling of the tiles it was made from.
# cost: 93
# Usage: sampling_test.sh TOOL
source "$(dirname "$0")/common.sh"

# The picture whose folder is coded again.
convert -size 600x450 plasma:fractal -seed 3 "$work/in/plasma.jpg" || exit 1

# Every LVX file opens in libtiff, whatever the coding of the tiles it was made from: a
# picture in each sampling, and the folder, LVX and LVP file made of it, to an LVX file; our
# folder with all its tiles, or only its top tile, coded again in each sampling (tiles the
# file cannot declare are decoded and coded again).
mkdir -p "$work/sampling"
convert -seed 5 -size 700x500 plasma:fractal "$work/sampling/p.ppm" || exit 1
check "a folder to code again" 0 "" "$work/in/plasma.jpg" "$work/sampling"
for sample in 1x1 2x1 1x2 4x1 2x2,2x1,1x1 1x1,2x2,2x2 grey; do
  option="-sample $sample"
  [ "$sample" = grey ] && option=-grayscale
  dir="$work/sampling/${sample//,/-}"  # tiffcp reads "name,N" as directory N of name
  mkdir -p "$dir"
  cjpeg -quality 85 $option "$work/sampling/p.ppm" > "$dir/pic.jpg" || exit 1
  check "a $sample picture to an LVX file" 0 "" "$dir/pic.jpg" "$dir" --type 11
  lvx_reads "a $sample picture to an LVX file" "$dir/pic.lvx"
  for type in 0 7; do
    check "a $sample picture to type $type" 0 "" "$dir/pic.jpg" "$dir" --type "$type"
  done
  for made in pic pic.lvx pic.lvp; do
    mkdir -p "$dir/from-$made"
    check "the $made of a $sample picture to an LVX file" 0 "" "$dir/$made" "$dir/from-$made" --type 11
    lvx_reads "the $made of a $sample picture to an LVX file" "$dir/from-$made/pic.lvx"
  done
  for scope in all top; do
    cp -r "$work/sampling/plasma" "$dir/$scope"
    tiles=$(find "$dir/$scope" -name '*.jpg')
    [ "$scope" = top ] && tiles="$dir/$scope/TileGroup0/0-0-0.jpg"
    for f in $tiles; do
      djpeg -pnm "$f" | cjpeg -quality 85 $option > "$f.new" && mv "$f.new" "$f"
    done
    check "a folder with $scope tiles coded $sample to an LVX file" 0 "" "$dir/$scope" "$dir" --type 11
    lvx_reads "a folder with $scope tiles coded $sample to an LVX file" "$dir/$scope.lvx"
  done
done

finish
