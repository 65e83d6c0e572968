#!/usr/bin/env bash
# JPEG strip files whose strips are damaged, and folders with a damaged tile: the failed line
# names the strip or tile and why, the same at every number of loaders, and nothing is left.
# cost: 46
# Usage: strips_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A JPEG strip file whose last strip's frame the JPEG library refuses (65535 rows), or one
# row short of its 16 rows: the failed line gives the reason, the same whatever the number
# of loader threads, and nothing is left.
convert -size 300x400 gradient:red-blue -depth 8 -compress none "$work/in/strips-source.tif" || exit 1
tiffcp -c jpeg -r 32 "$work/in/strips-source.tif" "$work/in/strips.tif" || exit 1
mkdir -p "$work/strips"
for rows in 65535 15; do
  cp "$work/in/strips.tif" "$work/in/last-strip-$rows.tif"
  /usr/bin/python3 "$(dirname "$0")/../../tools/set_jpeg_frame_height.py" "$work/in/last-strip-$rows.tif" -1 "$rows" || exit 1
  case $rows in
    65535) why="TIFF JPEG strip 12 cannot be decoded: Maximum supported image dimension is 65500 pixels" ;;
    15) why="TIFF JPEG strip 12 does not fit the image: its frame is 300x15, not the 300x16 strip of the file" ;;
  esac
  for loaders in 0 1 8; do
    check "a last strip's frame of $rows rows at $loaders loaders" 1 \
      "^failed: Failed to load next strip: $why$" \
      "$work/in/last-strip-$rows.tif" "$work/strips" --loaders "$loaders"
  done
done
check "the strip file as written" 0 "" "$work/in/strips.tif" "$work/strips"
[ "$(ls "$work/strips")" = strips ] || { echo "FAIL failed strip runs left outputs behind:"; ls "$work/strips"; failures=$((failures + 1)); }

# A 4:2:0 folder of 128-pixel tiles, to damage.
mkdir -p "$work/sampled"
convert -size 1000x700 plasma:fractal -seed 5 -sampling-factor 4:2:0 "$work/in/s420.jpg" || exit 1
check "a 4:2:0 folder of 128-pixel tiles" 0 "" "$work/in/s420.jpg" "$work/sampled" --tile 128

# A failed tile or strip is named with its reason at every loader count: a folder of
# 128-pixel tiles whose base tile (1, 1) is cut in half (merged loaders read it in a quad
# with three good tiles), and a JPEG strip file whose strip 1 or last strip has a byte count
# of 0 or 0x7fffffff, or an offset past the file's end.
cp -r "$work/sampled/s420" "$work/sampled/cut128"
tile="$work/sampled/cut128/TileGroup0/3-1-1.jpg"
head -c $(($(stat -c %s "$tile") / 2)) "$tile" > "$tile.new" && mv "$tile.new" "$tile"
for loaders in 0 2 8; do
  mkdir -p "$work/sampled/cut$loaders"
  check "a folder with a tile cut in half at $loaders loaders" 1 \
    "^failed: Failed to decode raw tile x:1 y:1 on layer 0: tile 3-1-1 (level-column-row) does not decode (Premature end of JPEG file)$" \
    "$work/sampled/cut128" "$work/sampled/cut$loaders" --type 15 --loaders "$loaders"
done
size=$(stat -c %s "$work/in/strips.tif")
for damage in "279 0 its byte count is 0" \
              "279 2147483647 its byte count 2147483647 is more than the file's $size bytes" \
              "273 $((size + 100)) Read error"; do
  set -- $damage
  tag=$1 value=$2; shift 2
  for strip in 1 12; do
    cp "$work/in/strips.tif" "$work/in/strip-damage.tif"
    /usr/bin/python3 "$tools/set_tiff_tag.py" "$work/in/strip-damage.tif" 0 "$tag" "$value" "$strip" || exit 1
    for loaders in 0 1 8; do
      check "strip $strip with tag $tag set to $value at $loaders loaders" 1 \
        "^failed: Failed to load next strip: TIFF JPEG strip $strip cannot be decoded: $*" \
        "$work/in/strip-damage.tif" "$work/strips" --loaders "$loaders"
    done
  done
done
[ "$(ls "$work/strips")" = strips ] || { echo "FAIL failed strip runs left outputs behind:"; ls "$work/strips"; failures=$((failures + 1)); }

finish
