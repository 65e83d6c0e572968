# Shared by level_coding_test.sh and level_quality_test.sh, sourced after common.sh: a
# level's coding is the one most of its tiles share, not its first tile's. One tile of a
# 1023 x 769 picture's folder coded again, first, inside or last, costs only itself: copied
# into an LVX file it is decoded and coded again (libtiff reads the file without a warning,
# its colours right), every other whole tile is copied byte for byte, and the file is the
# same at 1 and 8 loaders; PNG tiles are the folder's own decode within a bound.

odd_level_sources() {  # the picture (p.ppm) and its folders at 4:4:4 (p1x1) and 4:2:0 (p2x2)
  mkdir -p "$work/odd"
  convert -size 1023x769 plasma:fractal -seed 11 "$work/odd/p.ppm" || exit 1
  for s in 1x1 2x2; do
    cjpeg -quality 90 -sample "$s" "$work/odd/p.ppm" > "$work/odd/p$s.jpg" || exit 1
    check "a $s folder to code a tile of again" 0 "" "$work/odd/p$s.jpg" "$work/odd" --type 0
  done
}

odd_level_case() {  # name, folder (1x1 or 2x2), tile, PNG bound in dB, cjpeg arguments...
  local name=$1 from=$2 odd=$3 png=$4 folder loaders out warnings
  shift 4
  folder="$work/odd/$name"
  cp -r "$work/odd/p$from" "$folder"
  djpeg -pnm "$folder/TileGroup0/$odd.jpg" | cjpeg "$@" > "$work/odd/tile.jpg" &&
    mv "$work/odd/tile.jpg" "$folder/TileGroup0/$odd.jpg" || exit 1
  for loaders in 1 8; do
    out="$work/odd/out$loaders"
    mkdir -p "$out"
    check "$name to an LVX file at $loaders loaders" 0 "" "$folder" "$out" --type 11 --loaders "$loaders"
    warnings=$(tiffcp "$out/$name.lvx" "$work/odd/read.tif" 2>&1 > /dev/null)
    [ -z "$warnings" ] || { echo "FAIL $name's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
    rm -f "$work/odd/read.tif"
    psnr "$name to an LVX file at $loaders loaders" "$folder" "$out/$name.lvx" 30
    check "$name to PNG tiles at $loaders loaders" 0 "" "$folder" "$out" --type 15 --loaders "$loaders"
    psnr "$name to PNG tiles at $loaders loaders" "$folder" "$out/$name" "$png"
  done
  cmp -s "$work/odd/out1/$name.lvx" "$work/odd/out8/$name.lvx" ||
    { echo "FAIL $name: another LVX file at 8 loaders than at 1"; failures=$((failures + 1)); }
  /usr/bin/python3 "$tools/check_lvx_openslide.py" "$work/odd/out1/$name.lvx" "$work/odd/p.ppm" 28 > "$work/odd/slide" 2>&1 ||
    { echo "FAIL $name's LVX file in OpenSlide: $(cat "$work/odd/slide")"; failures=$((failures + 1)); }
  /usr/bin/python3 - "$folder" "$work/odd/out1/$name.lvx" "$odd" <<'PY' ||
import sys, tifffile
folder, lvx, odd = sys.argv[1:]
with tifffile.TiffFile(lvx) as tif:
    page = tif.pages[0]
    cols = -(-page.imagewidth // page.tilewidth)
    for i, (at, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
        x, y = i % cols, i // cols
        if "2-%d-%d" % (x, y) == odd or x == cols - 1 or y == -(-page.imagelength // page.tilelength) - 1:
            continue  # the odd tile is coded again, edge tiles are padded
        tif.filehandle.seek(at)
        with open("%s/TileGroup0/2-%d-%d.jpg" % (folder, x, y), "rb") as f:
            assert tif.filehandle.read(count) == f.read(), "tile 2-%d-%d is not the folder's" % (x, y)
PY
    { echo "FAIL $name to an LVX file: its like tiles are not copied byte for byte"; failures=$((failures + 1)); }
  rm -rf "$work"/odd/out*
}
