# Shared by damaged_tiles_test.sh and undecodable_tiles_test.sh, sourced after common.sh: a
# 300 x 200 picture's folder (p), LVX file and LVP file of 128-pixel tiles in $work/cause,
# copies of them with damaged tiles beside them, and $work/cause-out for the runs that fail.
# damaged_tile is the start of the failed line of a damaged tile 2-1-1.
damaged_tile="Failed to decode raw tile x:1 y:1 on layer 0: tile 2-1-1 (level-column-row) does not decode"

damaged_sources() {  # kinds of damage...
  # nodqt: tiles without quantisation tables (coded at quality 20, their tables cut out) in
  # the LVX file, the folder and the LVP file (nodqt.lvx, nodqt.folder, nodqt.lvp); cmyk: a
  # folder whose first tile is CMYK; any other: that damage_jpeg_tile.py damage to the LVX
  # file's tile 2-1-1 (KIND.lvx).
  mkdir -p "$work/cause" "$work/cause-out"
  convert -size 300x200 gradient:navy-orange -attenuate 0.4 +noise Gaussian "$work/cause/p.ppm" || exit 1
  cjpeg -quality 90 "$work/cause/p.ppm" > "$work/cause/p.jpg" || exit 1
  local type made src kind
  for type in 0 7 11; do
    check "the damaged-tile sources (type $type)" 0 "" "$work/cause/p.jpg" "$work/cause" --type "$type" --tile 128
  done
  for kind in "$@"; do
    case $kind in
      nodqt)
        for made in lvx lvp folder; do
          src="$work/cause/p.$made" && [ "$made" = folder ] && src="$work/cause/p"
          /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$src" "$work/cause/nodqt.$made" q20-no-dqt edges || exit 1
        done ;;
      cmyk)
        cp -r "$work/cause/p" "$work/cause/cmyk" &&
          convert "$work/cause/p/TileGroup0/2-0-0.jpg" -colorspace CMYK "$work/cause/cmyk/TileGroup0/2-0-0.jpg" || exit 1 ;;
      *)
        /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/cause/p.lvx" "$work/cause/$kind.lvx" "$kind" 1,1 || exit 1 ;;
    esac
  done
}

damaged_runs_left_nothing() {
  [ -z "$(ls -A "$work/cause-out")" ] || { fail "damaged-tile runs left:"; ls -A "$work/cause-out"; }
}
