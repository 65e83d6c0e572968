#!/usr/bin/env bash
# Tiles coded otherwise than their level's (RGB in a YCbCr level, sampled so that their
# planes do not fit together), and a first tile whose header cannot set its level up.
# cost: 52
# Usage: tile_coding_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A tile of our LVX file coded again as RGB in its YCbCr level decodes on its own; every
# copy of it codes it again as its level's tiles, at every loader count, and libtiff reads
# the LVX file made so without a warning. A folder whose tiles are all sampled
# so that their planes do not fit together verifies, and copies into an LVX file that
# verifies and converts back to a folder that verifies.
mkdir -p "$work/colours"
convert -size 600x450 plasma:fractal -seed 3 "$work/in/plasma.jpg" || exit 1
check "an LVX file to damage" 0 "" "$work/in/plasma.jpg" "$work/colours" --type 11
check "a folder to sample again" 0 "" "$work/in/plasma.jpg" "$work/colours"
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/colours/plasma.lvx" "$work/colours/rgb.lvx" rgb-ids || exit 1
for type in 0 11 7; do
  for loaders in 0 1 8; do
    mkdir -p "$work/colours/out$type-$loaders"
    check "an RGB tile in a YCbCr LVX to type $type at $loaders loaders" 0 "" \
      "$work/colours/rgb.lvx" "$work/colours/out$type-$loaders" --type "$type" --loaders "$loaders"
  done
done
warnings=$(tiffcp "$work/colours/out11-8/rgb.lvx" "$work/colours/read.tif" 2>&1 > /dev/null)
[ -z "$warnings" ] || { echo "FAIL an RGB tile in a YCbCr LVX to an LVX file: $warnings"; failures=$((failures + 1)); }
rm -f "$work/colours/read.tif"
# The first tile of the full resolution, whose tables every output sets its level up with,
# made only its start and end markers, given a JFIF segment that runs over its tables and
# frame header, or a zero step in its quantisation table: every copy of it fails naming it,
# at any loader count, before anything is made. An LVP file holds the zero step too.
mkdir -p "$work/header"
convert -size 700x500 plasma:fractal -seed 5 "$work/in/header.ppm" || exit 1
cjpeg -quality 85 "$work/in/header.ppm" > "$work/in/header.jpg" || exit 1
check "an LVX file to damage in its first tile" 0 "" "$work/in/header.jpg" "$work/header" --type 11
check "an LVP file to damage in its first tile" 0 "" "$work/in/header.jpg" "$work/header" --type 7
for damaged in soi-eoi.lvx app0-200.lvx dqt-zero.lvx dqt-zero.lvp; do
  kind="${damaged%.*}"
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/header/header.${damaged#*.}" \
    "$work/header/$damaged" "$kind" || exit 1
  why="it has no frame header"
  [ "$kind" = dqt-zero ] && why="its quantisation table 0 holds a zero step"
  for type in 0 11 7; do
    for loaders in 0 8; do
      out="$work/header/out-$damaged-$type-$loaders"
      mkdir -p "$out"
      check "$damaged to type $type at $loaders loaders" 1 \
        "^failed: Raw tile 2-0-0 (level-column-row) cannot be copied: $why$" \
        "$work/header/$damaged" "$out" --type "$type" --loaders "$loaders"
      [ -z "$(ls -A "$out")" ] || { echo "FAIL $damaged to type $type at $loaders loaders left:"; ls -A "$out"; failures=$((failures + 1)); }
    done
  done
done
cp -r "$work/colours/plasma" "$work/colours/uneven"
for f in $(find "$work/colours/uneven" -name '*.jpg'); do
  djpeg -pnm "$f" | cjpeg -sample 2x2,2x1,1x1 > "$f.new" && mv "$f.new" "$f"
done
mkdir -p "$work/colours/again"
check "verify of a folder sampled 2x2 2x1 1x1" 0 "" "$work/colours/uneven" "$work/colours/again" --type 6
check "that folder to an LVX file" 0 "" "$work/colours/uneven" "$work/colours/again" --type 11
tiffcp "$work/colours/again/uneven.lvx" "$work/colours/again/read.tif" > /dev/null 2>&1 ||
  { echo "FAIL that folder to an LVX file: libtiff cannot read every tile"; failures=$((failures + 1)); }
check "verify of its LVX file" 0 "" "$work/colours/again/uneven.lvx" "$work/colours/again" --type 6
check "its LVX file to a folder" 0 "" "$work/colours/again/uneven.lvx" "$work/colours/again"
check "verify of that folder" 0 "" "$work/colours/again/uneven" "$work/colours/again" --type 6

finish
