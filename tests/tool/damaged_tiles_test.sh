#!/usr/bin/env bash
# A damaged tile fails a run with one line naming the tile and what its decode said: tiles of
# 12-bit samples, too large sampling factors, cut short, with a restart marker too many, or of
# arithmetic coding. (undecodable_tiles_test.sh takes the other cases.)
# cost: 103
# Usage: damaged_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A damaged full-resolution tile fails a verify, PNG tiles and an LVP file with one line
# that names the tile (level-column-row) and what its decode said, the same at every number
# of loaders (of several bad tiles, the first the traversal meets).
source "$here/damaged_sources.sh"
damaged_sources precision12 sampling44 half dri1 sof9
check_table "$work/cause" "$work/cause-out" "0 1 2 8" \
  "precision12.lvx|6 13 15|$damaged_tile (Unsupported JPEG data precision 12)" \
  "sampling44.lvx|6 13 15|$damaged_tile (Sampling factors too large for interleaved scan)" \
  "half.lvx|6 13 15|$damaged_tile (Corrupt JPEG data: premature end of data segment)" \
  "dri1.lvx|6 13 15|$damaged_tile (Corrupt JPEG data: [0-9]* extraneous bytes before marker 0xd9)" \
  "sof9.lvx|6 13 15|$damaged_tile (Corrupt JPEG data: .*)"
damaged_runs_left_nothing

finish
