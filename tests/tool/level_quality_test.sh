#!/usr/bin/env bash
# A level's coding is the one most of its tiles share, not its first tile's: one tile at another
# quality, and a grey first tile. (level_coding_test.sh takes the tiles coded as RGB or sampled
# otherwise.)
# cost: 91
# Usage: level_quality_test.sh TOOL
source "$(dirname "$0")/common.sh"

# At another quality: PNG tiles are the folder's own decode exactly. An LVX and an LVP file
# whose first full-resolution tile alone is grey copy to a folder, an LVP and an LVX file.
source "$here/odd_level.sh"
odd_level_sources
odd_level_case q50-first 1x1 2-0-0 99 -quality 50 -sample 2x2
odd_level_case q50-inner 1x1 2-1-2 99 -quality 50 -sample 2x2
odd_level_case q50-last 1x1 2-3-3 99 -quality 50 -sample 2x2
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
