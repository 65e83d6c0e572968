#!/usr/bin/env bash
# Tiles of our folders coded again as another tiler or an editor leaves them: one tile of a
# 128-pixel folder. (recoded_top_tiles_test.sh and recoded_first_tiles_test.sh take the other
# cases.)
# cost: 99
# Usage: recoded_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

source "$here/recoded_sources.sh"
recoded_sources 128
recoded_case q60 3-1-1 -quality 60
recoded_case s1x1 3-1-1 -sample 1x1
recoded_case s221 3-1-1 -sample 2x2,2x1,1x1

finish
