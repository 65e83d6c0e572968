#!/usr/bin/env bash
# LVX files verify, and a verify of a damaged one fails naming the tile it could not read,
# with the same line whatever the number of loaders.
# cost: 27
# Usage: lvx_file_test.sh TOOL
source "$(dirname "$0")/common.sh"

convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1

# An LVX file verifies; cut in half it loses its tile index, and the verify names the tiles
# it could not read.
mkdir -p "$work/lvx"
check "an LVX file" 0 "" "$work/in/photo.jpg" "$work/lvx" --type 11
[ ! -e "$work/lvx/photo.lvx.part" ] || { echo "FAIL a finished LVX file left its part file"; failures=$((failures + 1)); }
check "verify of the LVX file" 0 "" "$work/lvx/photo.lvx" "$work/lvx" --type 6
head -c $(($(stat -c %s "$work/lvx/photo.lvx") / 2)) "$work/lvx/photo.lvx" > "$work/lvx/cut.lvx"
check "verify of a damaged LVX file" 1 \
  "^Failed to load raw tile x:0 y:0 on layer 0: tile 1-0-0 (level-column-row) cannot be read: its place in the file is not recorded$" \
  "$work/lvx/cut.lvx" "$work/lvx" --type 6
grep -q "^failed: " "$work/err" || { echo "FAIL verify of a damaged LVX file: no reason"; failures=$((failures + 1)); }
# Its single-tile level 2 cut short: only the run of that level fails, and the failed line
# names the tile.
convert -size 1024x768 gradient:red-blue "$work/in/levels.jpg" || exit 1
check "an LVX file of three levels" 0 "" "$work/in/levels.jpg" "$work/lvx" --type 11
/usr/bin/python3 "$(dirname "$0")/../../tools/set_tiff_tag.py" "$work/lvx/levels.lvx" 2 325 10 || exit 1
check "verify of an LVX file with a tile of level 2 cut short" 1 \
  "^Failed to decode raw tile x:0 y:0 on layer 2: tile 0-0-0 (level-column-row) does not decode (Premature end of JPEG file)$" \
  "$work/lvx/levels.lvx" "$work/lvx" --type 6
grep -q "^failed: Failed to decode raw tile x:0 y:0 on layer 2: tile 0-0-0 (level-column-row) does not decode (Premature end of JPEG file)$" "$work/err" ||
  { echo "FAIL verify of a tile of level 2 cut short: the failed line gives no reason"; cat "$work/err"; failures=$((failures + 1)); }
# Whatever the number of loaders, a verify that cannot read two tiles of the base level
# fails with the same line, naming the first: an LVX file whose tile offsets lie at the
# start of the file, and the good file copied into a folder whose two base tiles are empty.
cp "$work/lvx/photo.lvx" "$work/lvx/offset0.lvx"
/usr/bin/python3 "$(dirname "$0")/../../tools/set_tiff_tag.py" "$work/lvx/offset0.lvx" 0 324 0 || exit 1
mkdir -p "$work/lvx-folder"
check "the LVX file copied to a folder" 0 "" "$work/lvx/photo.lvx" "$work/lvx-folder" --type 0
for tile in 1-0-0 1-1-0; do
  [ -f "$work/lvx-folder/photo/TileGroup0/$tile.jpg" ] || { echo "FAIL the copied folder has no tile $tile"; failures=$((failures + 1)); }
  : > "$work/lvx-folder/photo/TileGroup0/$tile.jpg"
done
for case in "offset0.lvx|its place in the file is not recorded" \
            "lvx-folder/photo|its file TileGroup0/1-0-0\.jpg holds no bytes"; do
  IFS='|' read -r input why <<< "$case"
  [ "$input" = offset0.lvx ] && input="$work/lvx/$input" || input="$work/$input"
  for loaders in 0 1 8 8 8; do
    check "verify of $(basename "$input") with two bad tiles, $loaders loaders" 1 \
      "^failed: Failed to load raw tile x:0 y:0 on layer 0: tile 1-0-0 (level-column-row) cannot be read: $why$" \
      "$input" "$work/lvx" --type 6 --loaders "$loaders"
  done
done

finish
