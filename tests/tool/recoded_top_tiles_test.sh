#!/usr/bin/env bash
# Tiles of our folders coded again as another tiler or an editor leaves them: the single-tile
# level sampled otherwise. (recoded_tiles_test.sh and recoded_first_tiles_test.sh take the other
# cases.)
# cost: 88
# Usage: recoded_top_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

# The picture of the folders coded again.
mkdir -p "$work/sampling"
convert -seed 5 -size 700x500 plasma:fractal "$work/sampling/p.ppm" || exit 1

# Tiles of our folders coded again as another tiler or an editor leaves them. A tile of a
# 128-pixel folder with other tables or another sampling is not merged with its quad on
# their coefficients: the 256-pixel tile that holds it is the folder's own decode (within
# 40 dB), the same at every loader count, in a folder of PNG tiles and in an LVX file of
# them. A single-tile level sampled otherwise costs only itself: the LVX file copies the
# full resolution byte for byte and a PNG folder is its exact decode. A grey or RGB-coded
# first tile is decoded and coded again like its neighbours. Each also to an LVX file of
# JPEG tiles, where a tile coded unlike its level is coded again as its level's.
mkdir -p "$work/recoded"
cjpeg -quality 90 "$work/sampling/p.ppm" > "$work/recoded/p.jpg" || exit 1
check "a 256-pixel folder to code again" 0 "" "$work/recoded/p.jpg" "$work/recoded" --type 0
for recode in "top1x1 0-0-0 -sample 1x1" "top221 0-0-0 -sample 2x2,2x1,2x1"; do
  set -- $recode
  name=$1 tile=$2; shift 2
  case $tile in 3-1-1) from=p128 ;; *) from=p ;; esac
  cp -r "$work/recoded/$from" "$work/recoded/$name"
  resample "$work/recoded/$name/TileGroup0/$tile.jpg" "$@"
  for loaders in 0 1 8; do
    out="$work/recoded/out$loaders"
    mkdir -p "$out"
    check "$name to type 15 at $loaders loaders" 0 "" "$work/recoded/$name" "$out" --type 15 --loaders "$loaders"
    psnr "$name to type 15 at $loaders loaders" "$work/recoded/$name" "$out/$name" 40
    check "$name to type 13 at $loaders loaders" 0 "" "$work/recoded/$name" "$out" --type 13 --loaders "$loaders"
    mkdir -p "$out/back"
    check "$name's type 13 file to PNG tiles" 0 "" "$out/$name.lvx" "$out/back" --type 15
    psnr "$name to type 13 at $loaders loaders" "$work/recoded/$name" "$out/back/$name" 40
    mkdir -p "$out/jpeg"
    check "$name to type 11 at $loaders loaders" 0 "" "$work/recoded/$name" "$out/jpeg" --type 11 --loaders "$loaders"
    psnr "$name to type 11 at $loaders loaders" "$work/recoded/$name" "$out/jpeg/$name.lvx" 40
  done
  for loaders in 1 8; do
    diff -r "$work/recoded/out0/$name" "$work/recoded/out$loaders/$name" > /dev/null ||
      { echo "FAIL $name to type 15: other PNG tiles at $loaders loaders than at 0"; failures=$((failures + 1)); }
  done
  rm -rf "$work"/recoded/out*
done
for name in top1x1 top221; do
  mkdir -p "$work/recoded/lvx"
  check "$name to an LVX file" 0 "" "$work/recoded/$name" "$work/recoded/lvx" --type 11
  # Copied: whole tiles byte for byte, edge tiles padded to whole ones on their blocks, so
  # that the LVX file copied back to a folder gives the folder's own tiles.
  /usr/bin/python3 - "$work/recoded/$name" "$work/recoded/lvx/$name.lvx" <<'PY' ||
import struct, sys, tifffile
folder, lvx = sys.argv[1], sys.argv[2]
def frame(data):
    at = data.find(b"\xff\xc0")
    return struct.unpack(">HH", data[at + 5:at + 9])[::-1]
with tifffile.TiffFile(lvx) as tif:
    page = tif.pages[0]
    assert page.tags["YCbCrSubSampling"].value == (2, 2), "declares %s" % (page.tags["YCbCrSubSampling"].value,)
    for i, (at, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
        tif.filehandle.seek(at)
        stored = tif.filehandle.read(count)
        with open("%s/TileGroup0/2-%d-%d.jpg" % (folder, i % 3, i // 3), "rb") as f:
            own = f.read()
        assert frame(stored) == (256, 256), "tile %d is %s" % (i, frame(stored))
        assert frame(own) != (256, 256) or stored == own, "tile %d is not the folder's" % i
PY
    { echo "FAIL $name to an LVX file: its full resolution is not the folder's tiles"; failures=$((failures + 1)); }
  mkdir -p "$work/recoded/back"
  check "$name's LVX file to a folder" 0 "" "$work/recoded/lvx/$name.lvx" "$work/recoded/back" --type 0
  for tile in "$work/recoded/$name"/TileGroup0/2-*.jpg; do
    cmp -s "$tile" "$work/recoded/back/$name/TileGroup0/$(basename "$tile")" ||
      { echo "FAIL $name's LVX file to a folder: $(basename "$tile") is not the folder's"; failures=$((failures + 1)); }
  done
  mkdir -p "$work/recoded/png"
  check "$name to PNG tiles" 0 "" "$work/recoded/$name" "$work/recoded/png" --type 15
  psnr "$name to PNG tiles, exactly" "$work/recoded/$name" "$work/recoded/png/$name" 99
done

finish
