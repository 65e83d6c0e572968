#!/usr/bin/env bash
# cost: 60
# Tiles whose markers leave their colour to the reader are read as libtiff reads the file
# that holds them, and copied so that every reader takes them so without a warning:
# - a 4:4:4 tile named 0, 1, 2 with no JFIF or Adobe segment is YCbCr in a YCbCr LVX file
#   (as the JPEG library takes such names), and RGB in an RGB slide that codes its tiles so;
#   copied from a folder or an LVP file into an LVX file, the tool reads it back as libtiff
#   does;
# - a tile whose Adobe segment gives transform 2 (a code for four-component images) is read
#   as YCbCr, and copied into an LVX file with transform 1, which says so, and its pixels kept.
# Every output is read back through libtiff (tiffcp) or as the PNG tiles the tool writes, and
# compared with the source read the same way, 256 x 256 pixels at a time.
# Usage: tile_colour_test.sh TOOL
source "$(dirname "$0")/common.sh"
tools="$repo/tools"
py=/usr/bin/python3

# The lowest PSNR in dB of any 256 x 256 block of two pictures, over their common area, and
# a non-zero exit when it is below BOUND. Each picture is a TIFF or LVX file (its first
# directory as libtiff's tiffcp decodes it), a folder of tiles (its full resolution, its
# tiles decoded by PIL) or an image file.
cat > "$work/compare.py" <<'PY'
import math, os, re, subprocess, sys, tempfile
import numpy as np
from PIL import Image

def picture(path):
    if os.path.isdir(path):
        tiles = {}
        for d, _, names in os.walk(path):
            for n in names:
                m = re.match(r"(\d+)-(\d+)-(\d+)\.(jpg|png)$", n)
                if m:
                    tiles[tuple(map(int, m.groups()[:3]))] = os.path.join(d, n)
        top = max(k[0] for k in tiles)
        text = open(os.path.join(path, "ImageProperties.xml")).read()
        size = int(re.search(r'TILESIZE="(\d+)"', text).group(1))
        parts = {(c, r): p for (l, c, r), p in tiles.items() if l == top}
        width = sum(Image.open(p).size[0] for (c, r), p in parts.items() if r == 0)
        height = sum(Image.open(p).size[1] for (c, r), p in parts.items() if c == 0)
        out = np.zeros((height, width, 3), np.float64)
        for (c, r), p in parts.items():
            t = np.asarray(Image.open(p).convert("RGB"), np.float64)
            out[r * size:r * size + t.shape[0], c * size:c * size + t.shape[1]] = t
        return out
    if path.endswith((".lvx", ".tif", ".svs")):
        with tempfile.TemporaryDirectory() as d:
            plain = os.path.join(d, "plain.tif")
            subprocess.run(["tiffcp", "-c", "none", path + ",0", plain], check=True,
                           stderr=subprocess.DEVNULL)
            return np.asarray(Image.open(plain).convert("RGB"), np.float64)
    return np.asarray(Image.open(path).convert("RGB"), np.float64)

a, b = picture(sys.argv[1]), picture(sys.argv[2])
h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
worst = 99.0
for y in range(0, h, 256):
    for x in range(0, w, 256):
        err = ((a[y:y + 256, x:x + 256] - b[y:y + 256, x:x + 256]) ** 2)[:h - y, :w - x].mean()
        worst = min(worst, 99.0 if err == 0 else 10 * math.log10(255 ** 2 / err))
print("%.1f" % worst)
sys.exit(worst < float(sys.argv[3]))
PY

# Sources: a 4:4:4 LVX file, its folder and its LVP file, each with its full resolution's
# tile 1,1 named 0, 1, 2 without colour segments; the LVX file also with that tile's JFIF
# segment replaced by an Adobe segment of transform 2, and so the folder. Two slides whose
# tiles are all named 0, 1, 2: RGB tiles in an RGB file, YCbCr 4:4:4 ones in a YCbCr file.
mkdir -p "$work/made" "$work/src"
convert -size 640x560 plasma:fractal -seed 3 "$work/in/plasma.ppm" || exit 1
cjpeg -quality 90 -sample 1x1 "$work/in/plasma.ppm" > "$work/in/plasma.jpg" || exit 1
for type in 11 0 7; do
  check "a 4:4:4 source of type $type" 0 "" "$work/in/plasma.jpg" "$work/made" --type "$type"
done
damage() { $py "$tools/damage_jpeg_tile.py" "$work/made/$1" "$work/src/$2" "$3" 1,1 || exit 1; }
damage plasma.lvx ids.lvx ids012
damage plasma ids ids012
damage plasma.lvp ids.lvp ids012
damage plasma.lvx adobe.lvx adobe2
damage plasma adobe adobe2
TOOLS="$tools" $py - "$work/src" <<'PY' || exit 1
import os, sys
sys.path.insert(0, os.environ["TOOLS"])
import make_slide_fixtures as m
for name, ycbcr in (("rgb-ids.svs", False), ("ycbcr-ids.svs", True)):
    open(os.path.join(sys.argv[1], name), "wb").write(m.rgb_ids012(ycbcr=ycbcr)[0])
PY
# The LVP file's tile is compared with its LVX file's, which libtiff reads.
cp "$work/made/plasma.lvx" "$work/src/ids.lvp.reference.lvx"

# source, output type, what the output is compared with ("" : the source itself)
cases=(
  "ids.lvx 11 "
  "ids.lvx 15 "
  "ids.lvx 7 "
  "ids 11 "
  "ids.lvp 11 ids.lvp.reference.lvx"
  "adobe.lvx 11 "
  "adobe 11 "
  "rgb-ids.svs 11 "
  "rgb-ids.svs 15 "
  "ycbcr-ids.svs 11 "
  "ycbcr-ids.svs 15 "
)
for row in "${cases[@]}"; do
  read -r source type reference <<< "$row"
  label="$source to type $type"
  out="$work/runs/${source//./-}-$type"
  mkdir -p "$out"
  check "$label" 0 "" "$work/src/$source" "$out" --type "$type"
  name="${source%.*}"
  case $type in
    11) made="$out/$name.lvx" ;;
    15) made="$out/$name" ;;
    7)  # read back by the tool, the only reader of LVP files
        mkdir -p "$out/back"
        check "$label, read back" 0 "" "$out/$name.lvp" "$out/back" --type 15
        made="$out/back/$name" ;;
  esac
  ref="$work/src/${reference:-$source}"
  psnr=$($py "$work/compare.py" "$ref" "$made" 30) ||
    fail "$label: $psnr dB against the source, each read as libtiff reads it"
  [ "$type" = 11 ] || continue
  # Every reader takes the LVX file's tiles as they are coded, without a warning...
  warnings=$(tiffcp -c none "$made" "$out/plain.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "$label: libtiff warns: $warnings"
  # ...and the tool reads its own LVX file as libtiff does.
  mkdir -p "$out/again"
  check "$label, read again" 0 "" "$made" "$out/again" --type 15
  psnr=$($py "$work/compare.py" "$made" "$out/again/$name" 30) ||
    fail "$label: the tool reads the LVX file it wrote otherwise than libtiff ($psnr dB)"
done
finish
