#!/usr/bin/env bash
# Every LVX file's tiles are sequential JPEG frames whose sides are multiples of 16.
# cost: 43
# Usage: tile_sides_test.sh TOOL
source "$(dirname "$0")/common.sh"

# Every LVX file's tiles are sequential JPEG frames whose sides are multiples of 16: a tile
# size asked for or kept from the source that is not one is taken up to the next (129 to
# 144, 255 to 256, 120 to 128) with a line in the log, and progressive tiles are made
# sequential on their coefficients, whole tiles keeping every coefficient. libtiff reads
# every file without a warning, OpenSlide shows the picture, and no tile is progressive.
s16="$work/sixteen"
mkdir -p "$s16/out"
lvx_sequential_tiles() {  # label, LVX file, reference picture, tile side, [source of whole tiles]
  local line
  if tiffinfo "$2" 2>/dev/null | grep -q "Compression Scheme: 34933"; then
    # PNG tiles, which libtiff and OpenSlide do not decode: libtiff reads the directories.
    tiffinfo "$2" > /dev/null 2> "$s16/read.err"
  else
    line=$(/usr/bin/python3 "$tools/check_lvx_openslide.py" "$2" "$3" 2>&1) ||
      { echo "FAIL $1: $line"; failures=$((failures + 1)); }
    tiffcp "$2" "$s16/read.tif" > "$s16/read.err" 2>&1
    rm -f "$s16/read.tif"
  fi
  [ ! -s "$s16/read.err" ] || { echo "FAIL $1: libtiff warns: $(head -1 "$s16/read.err")"; failures=$((failures + 1)); }
  line=$(/usr/bin/python3 - "$2" "$3" "$4" "${5:-}" <<'PY' 2>&1
import glob, io, os, sys
import numpy as np
import tifffile
from PIL import Image
path, shows, side, source = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def tiles_of(page, data):
    return [data[o:o + n] for o, n in zip(page.dataoffsets, page.databytecounts)]

def frame_marker(tile):
    at = 2
    while at + 4 <= len(tile) and tile[at] == 0xFF:
        m = tile[at + 1]
        if 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC):
            return m
        at += 2 + (tile[at + 2] << 8 | tile[at + 3])
    return None

def decoded(tile):
    return np.asarray(Image.open(io.BytesIO(tile)).convert("RGB"))

data = open(path, "rb").read()
with tifffile.TiffFile(path) as tif:
    pages = list(tif.pages)
    for z, page in enumerate(pages):
        if (page.tilewidth, page.tilelength) != (side, side):
            sys.exit("directory %d has tiles of %dx%d" % (z, page.tilewidth, page.tilelength))
        if page.compression != 7:
            continue
        for i, tile in enumerate(tiles_of(page, data)):
            if frame_marker(tile) not in (0xC0, 0xC1, 0xC9):
                sys.exit("tile %d of directory %d has frame marker %s" % (i, z, frame_marker(tile)))
    # The full resolution, its tiles set side by side, shows the picture.
    base = pages[0]
    width, height = base.imagewidth, base.imagelength
    across = -(-width // side)
    tiles = tiles_of(base, data)
    full = np.zeros((-(-height // side) * side, across * side, 3), np.uint8)
    for i, tile in enumerate(tiles):
        x, y = i % across, i // across
        full[y * side:(y + 1) * side, x * side:(x + 1) * side] = decoded(tile)
    want = np.asarray(Image.open(shows).convert("RGB")).astype(float)
    mse = ((full[:height, :width].astype(float) - want) ** 2).mean()
    psnr = 10 * np.log10(255.0 ** 2 / max(mse, 1e-9))
    if psnr < 30:
        sys.exit("its full resolution is %.1f dB from the picture" % psnr)
    if not source:
        sys.exit(0)
    # Whole tiles of the full resolution decode as the source's tiles at the same place:
    # the same coefficients under the same tables.
    if os.path.isdir(source):
        files = glob.glob(os.path.join(source, "TileGroup*", "*.jpg"))
        top = max(int(os.path.basename(f).split("-")[0]) for f in files)
        own = {}
        for f in files:
            z, x, y = map(int, os.path.basename(f)[:-4].split("-"))
            if z == top:
                own[(x, y)] = open(f, "rb").read()
    else:
        with tifffile.TiffFile(source) as src:
            raw = open(source, "rb").read()
            own = {(i % across, i // across): t for i, t in enumerate(tiles_of(src.pages[0], raw))}
    whole = 0
    for i, tile in enumerate(tiles):
        x, y = i % across, i // across
        if (x + 1) * side > width or (y + 1) * side > height:
            continue
        if not np.array_equal(decoded(tile), decoded(own[(x, y)])):
            sys.exit("whole tile %d,%d decodes otherwise than the source's" % (x, y))
        whole += 1
    if whole == 0:
        sys.exit("no whole tile to compare")
PY
) || { echo "FAIL $1: $line"; failures=$((failures + 1)); }
}
convert -seed 11 -size 700x500 plasma:fractal -depth 8 "$s16/p.ppm" || exit 1
cjpeg -quality 90 -sample 2x2 "$s16/p.ppm" > "$s16/p.jpg" || exit 1
djpeg -pnm "$s16/p.jpg" > "$s16/shows.ppm" || exit 1
for size in 129 255; do
  check "a folder of $size-pixel tiles for LVX files" 0 "" "$s16/p.jpg" "$s16" --type 0 --tile "$size"
  mv "$s16/p" "$s16/p$size"
done
/usr/bin/python3 "$tools/make_cut_edge_lvx.py" "$s16/t120.lvx" --size 700x500 --tile 120 > /dev/null || exit 1
check "verify of an LVX file of 120-pixel tiles" 0 "" "$s16/t120.lvx" "$s16/out" --type 6
check "an LVX file of 120-pixel tiles to a folder" 0 "" "$s16/t120.lvx" "$s16/out" --type 0
grep -q 'TILESIZE="120"' "$s16/out/t120/ImageProperties.xml" ||
  { echo "FAIL the folder of the LVX file of 120-pixel tiles does not keep them"; failures=$((failures + 1)); }
# Input, type, tile option, the LVX file's tile side, its picture, and whether the log says
# the side was taken up.
for case in "p.jpg|11|--tile 129|144|shows.ppm|yes" "p.jpg|13|--tile 129|144|shows.ppm|yes" \
            "p129|11||144|shows.ppm|yes" "p129|13||256|shows.ppm|no" \
            "p255|11||256|shows.ppm|yes" "t120.lvx|11||128|t120.ppm|yes" \
            "t120.lvx|13||256|t120.ppm|no"; do
  IFS='|' read -r input type tile side shows said <<< "$case"
  out="$s16/out/$input-$type"
  mkdir -p "$out"
  check "$input $tile to type $type" 0 "" "$s16/$input" "$out" --type "$type" $tile
  grep -q "the LVX file has tiles of $side x $side$" "$work/out" && got=yes || got=no
  [ "$got" = "$said" ] || { echo "FAIL $input $tile to type $type: the log's line on the $side-pixel tiles: $got"; failures=$((failures + 1)); }
  lvx_sequential_tiles "$input $tile to type $type" "$(ls "$out"/*.lvx)" "$s16/$shows" "$side"
done
# Progressive tiles: the 4:2:0 folder's made progressive by jpegtran, and an LVX file whose
# tiles are progressive, each into an LVX file at 1 and 8 loaders.
check "the 256-pixel folder" 0 "" "$s16/p.jpg" "$s16" --type 0
for tile in "$s16"/p/TileGroup*/*.jpg; do
  jpegtran -progressive -copy all "$tile" > "$tile.new" && mv "$tile.new" "$tile" || exit 1
done
/usr/bin/python3 "$tools/make_cut_edge_lvx.py" "$s16/prog.lvx" --size 700x500 --progressive > /dev/null || exit 1
for case in "p|256|shows.ppm" "prog.lvx|128|prog.ppm"; do
  IFS='|' read -r input side shows <<< "$case"
  for loaders in 1 8; do
    out="$s16/out/progressive-$input-$loaders"
    mkdir -p "$out"
    check "progressive $input to an LVX file at $loaders loaders" 0 "" "$s16/$input" "$out" --type 11 --loaders "$loaders"
    lvx_sequential_tiles "progressive $input to an LVX file at $loaders loaders" "$(ls "$out"/*.lvx)" \
      "$s16/$shows" "$side" "$s16/$input"
  done
done

finish
