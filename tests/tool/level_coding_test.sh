#!/usr/bin/env bash
# A level's coding is the one most of its tiles share, not its first tile's: one tile coded as
# RGB or sampled otherwise. (level_quality_test.sh takes the tiles at another quality.)
# cost: 95
# Usage: level_coding_test.sh TOOL
source "$(dirname "$0")/common.sh"

# RGB-coded and sampled otherwise: PNG tiles are the folder's own decode, exactly but for a
# tile whose chroma is not the level's, which goes through the level's planes (within 40 dB).
source "$here/odd_level.sh"
odd_level_sources
odd_level_case rgb-first 1x1 2-0-0 40 -quality 90 -rgb
odd_level_case rgb-inner 1x1 2-1-1 40 -quality 90 -rgb
odd_level_case s444-first 2x2 2-0-0 40 -quality 90 -sample 1x1
odd_level_case s422-last 2x2 2-3-3 40 -quality 90 -sample 2x1

finish
