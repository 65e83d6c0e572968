#!/usr/bin/env bash
# Tiles of our folders coded again as another tiler or an editor leaves them: the single-tile
# level sampled otherwise. (recoded_tiles_test.sh and recoded_first_tiles_test.sh take the other
# cases.)
# cost: 88
# Usage: recoded_top_tiles_test.sh TOOL
source "$(dirname "$0")/common.sh"

source "$here/recoded_sources.sh"
recoded_sources
# A single-tile level sampled otherwise costs only itself: the LVX file copies the full
# resolution byte for byte and a PNG folder is its exact decode.
recoded_case top1x1 0-0-0 -sample 1x1
recoded_case top221 0-0-0 -sample 2x2,2x1,2x1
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
