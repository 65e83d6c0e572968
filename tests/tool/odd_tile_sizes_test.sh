#!/usr/bin/env bash
# Folders of odd tile sizes convert to PNG tiles close to the picture.
# cost: 26
# Usage: odd_tile_sizes_test.sh TOOL
source "$(dirname "$0")/common.sh"

# The picture of the folders.
mkdir -p "$work/named"
convert -size 700x500 gradient:navy-orange -attenuate 0.4 +noise Gaussian "$work/named/p.ppm" || exit 1
cjpeg -quality 90 "$work/named/p.ppm" > "$work/named/p.jpg" || exit 1

# The tool's own folders of odd tile sizes convert to PNG tiles, the same at every number of
# loaders, their full resolution close to the picture: chroma planes of odd tiles set side
# by side would drift from the image's, and show.
for size in 129 255; do
  mkdir -p "$work/odd$size"
  check "a folder of $size-pixel tiles" 0 "" "$work/named/p.jpg" "$work/odd$size" --type 0 --tile "$size"
  for type in 13 15; do
    for loaders in 0 2 8; do
      mkdir -p "$work/odd$size-$type-$loaders"
      check "a folder of $size-pixel tiles to type $type at $loaders loaders" 0 "" \
        "$work/odd$size/p" "$work/odd$size-$type-$loaders" --type "$type" --loaders "$loaders"
    done
    for loaders in 2 8; do
      diff -r -q "$work/odd$size-$type-0" "$work/odd$size-$type-$loaders" > /dev/null ||
        { echo "FAIL folder of $size-pixel tiles to type $type: $loaders loaders differ from 0"; failures=$((failures + 1)); }
    done
  done
  /usr/bin/python3 - "$work/named/p.jpg" "$work/odd$size-15-0/p" <<'PY' ||
import glob, os, sys
import numpy as np
from PIL import Image
src = np.asarray(Image.open(sys.argv[1]).convert("RGB")).astype(float)
tiles = glob.glob(os.path.join(sys.argv[2], "TileGroup*", "*.png"))
top = max(int(os.path.basename(t).split("-")[0]) for t in tiles)
for t in tiles:
    z, x, y = map(int, os.path.basename(t)[:-4].split("-"))
    if z != top:
        continue
    got = np.asarray(Image.open(t).convert("RGB")).astype(float)
    want = src[y * 256:y * 256 + got.shape[0], x * 256:x * 256 + got.shape[1]]
    psnr = 10 * np.log10(255.0 ** 2 / max(((got - want) ** 2).mean(), 1e-9))
    if psnr < 30:
        sys.exit("tile %s: %.1f dB against the picture" % (os.path.basename(t), psnr))
PY
    { echo "FAIL the PNG tiles of the $size-pixel folder stray from the picture"; failures=$((failures + 1)); }
done

finish
