#!/usr/bin/env bash
# Tiles of our folders coded again as another tiler or an editor leaves them: a grey or an
# RGB-coded first tile. (recoded_tiles_test.sh and recoded_top_tiles_test.sh take the other
# cases.)
# cost: 73
# Usage: recoded_first_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

source "$here/recoded_sources.sh"
recoded_sources
# A grey or RGB-coded first tile is decoded and coded again like its neighbours.
recoded_case grey 2-0-0 -grayscale
recoded_case rgb 2-0-0 -rgb

finish
