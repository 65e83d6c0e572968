#!/usr/bin/env bash
# An LVP level takes the tables most of its tiles share, whichever tile stands first: an LVX
# file whose first full-resolution tile alone is coded otherwise (another quality, or grey)
# makes an LVP file whose tiles read, back in a folder, as the LVX file's own folder holds
# them, every one alike but the odd tile, which is coded again with its level's tables; the
# same file at 1 and 8 loaders. A grey tile whose coefficients run past what 8-bit samples
# give (libjpeg reads it) in a colour LVX file, folder or LVP file is decoded and coded again
# as its level's tiles, in an LVX and an LVP file, both read back whole.
# cost: 60
# Usage: lvp_tables_test.sh TOOL
source "$(dirname "$0")/common.sh"
tools="$repo/tools"
py=/usr/bin/python3

mkdir -p "$work/lvx"
convert -size 1200x800 -seed 7 plasma:fractal -attenuate 0.5 +noise Gaussian "$work/in/p.jpg" || exit 1
check "a picture to an LVX file" 0 "" "$work/in/p.jpg" "$work/lvx" --type 11 --tile 256 --quality 85
recode() { $py "$tools/recode_tiles.py" "$@" || exit 1; }

# tiles_alike LABEL FIRST SECOND LEVEL ODD BOUND: the tiles of that level of two pyramids
# decode alike, but for the odd tile ("C,R", or "" for none), which reads within BOUND dB
# (or alike: the wide grey tile's flat blocks come through exactly).
tiles_alike() {
  local differ tile changed=""
  differ=$($py "$tools/pyramid_tiles_differ.py" "$2" "$3" "$4") ||
    { fail "$1: the pyramids cannot be compared: $differ"; return; }
  for tile in $differ; do
    if [ "${tile%%:*}" != "$5" ]; then
      changed="$changed $tile"
    elif ! awk -v p="${tile##*:}" -v b="$6" 'BEGIN { exit !(p >= b) }'; then
      fail "$1: the odd tile reads ${tile##*:} dB, under $6"
    fi
  done
  [ -z "$changed" ] || fail "$1: tiles changed (column,row:dB):$changed"
}

# An odd first full-resolution tile, to an LVP file and back to a folder.
for row in "q30 -quality 30 -sample 1x1" "q95 -quality 95 -sample 1x1" "grey -quality 30 -grayscale"; do
  set -- $row
  name=$1; shift
  recode "$work/lvx/p.lvx" "$work/$name.lvx" 0 "0,0" "djpeg -pnm | cjpeg $*"
  mkdir -p "$work/$name-own" "$work/$name-back"
  check "the $name LVX file's own folder" 0 "" "$work/$name.lvx" "$work/$name-own" --type 0
  for loaders in 1 8; do
    mkdir -p "$work/$name-$loaders"
    check "the $name LVX file to an LVP file at $loaders loaders" 0 "" \
      "$work/$name.lvx" "$work/$name-$loaders" --type 7 --loaders "$loaders"
  done
  cmp -s "$work/$name-1/$name.lvp" "$work/$name-8/$name.lvp" ||
    fail "the $name LVX file: another LVP file at 8 loaders than at 1"
  $py "$tools/check_lvp.py" "$work/$name-1/$name.lvp" --quiet || fail "the $name LVP file does not read back"
  check "the $name LVP file to a folder" 0 "" "$work/$name-1/$name.lvp" "$work/$name-back" --type 0
  for level in 0 1; do
    odd=""
    [ "$level" = 0 ] && odd="0,0"
    tiles_alike "the $name LVP file's level $level" "$work/$name-own/$name" "$work/$name-back/$name" \
      "$level" "$odd" 35
  done
done

# A grey tile past 1023 as tile 1,1 of the level below the full resolution.
$py "$tools/make_wide_dc_jpeg.py" "$work/wide.jpg" 256 256 || exit 1
djpeg "$work/wide.jpg" > /dev/null || fail "djpeg does not read the wide grey tile"
mkdir -p "$work/own" "$work/wide-out"
check "the LVX file's own folder" 0 "" "$work/lvx/p.lvx" "$work/own" --type 0
check "the LVX file to an LVP file" 0 "" "$work/lvx/p.lvx" "$work/lvx" --type 7
recode "$work/lvx/p.lvx" "$work/wide.lvx" 1 "1,1" "cat '$work/wide.jpg'"
recode "$work/own/p" "$work/wide" 1 "1,1" "cat '$work/wide.jpg'"
$py "$tools/replace_lvp_tile.py" "$work/lvx/p.lvp" "$work/wide.lvp" 1 1 1 "$work/wide.jpg" || exit 1
for run in "wide.lvx 11" "wide.lvx 7" "wide 11" "wide.lvp 11" "wide.lvp 7"; do
  set -- $run
  out="$work/wide-out/${1/./-}-$2"
  mkdir -p "$out"
  check "a grey tile past 1023 in $1 to type $2" 0 "" "$work/$1" "$out" --type "$2"
  made="$out/wide.lvx"
  [ "$2" = 11 ] || made="$out/wide.lvp"
  [ -f "$made" ] || continue
  if [ "$2" = 11 ]; then
    warnings=$(tiffcp "$made" "$work/read.tif" 2>&1 > /dev/null) && [ -z "$warnings" ] ||
      fail "a grey tile past 1023 in $1 to type $2: libtiff reads it with '$warnings'"
    rm -f "$work/read.tif"
  else
    $py "$tools/check_lvp.py" "$made" --quiet || fail "a grey tile past 1023 in $1 to type $2 does not read back"
  fi
  tiles_alike "a grey tile past 1023 in $1 to type $2" "$work/$1" "$made" 1 "1,1" 30
done

finish
