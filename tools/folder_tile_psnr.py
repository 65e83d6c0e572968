#!/usr/bin/python3
"""Compares the full resolution of a pyramid folder of JPEG tiles with an output made of it
(a folder of PNG or JPEG tiles, or an LVX file read through libtiff's tiffcp): each output
tile against the same area of the source folder's own decode. Prints the lowest PSNR of any
output tile in dB (99 for an exact tile), and exits 1 when a tile is below the bound.

Usage: /usr/bin/python3 tools/folder_tile_psnr.py SOURCE_FOLDER OUTPUT [BOUND_DB]
"""
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image


def properties(folder):
    text = open(os.path.join(folder, "ImageProperties.xml")).read()
    value = lambda name: int(re.search(name + r"""\s*=\s*['"](\d+)['"]""", text, re.I).group(1))
    return value("WIDTH"), value("HEIGHT"), value("TILESIZE"), value("NUMTILES")


def level_sizes(width, height, tile, up):
    sizes = [(width, height)]
    while sizes[-1][0] > tile or sizes[-1][1] > tile:
        w, h = sizes[-1]
        sizes.append(((w + 1) // 2, (h + 1) // 2) if up else (w // 2, h // 2))
    return sizes


def full_resolution(folder):
    """The folder's full resolution decoded, and its tile size. Its levels halve rounding
    down, or rounding up where only that gives its tile count (one level more)."""
    width, height, tile, count = properties(folder)
    tiles = lambda sizes: sum(math.ceil(w / tile) * math.ceil(h / tile) for w, h in sizes)
    sizes = level_sizes(width, height, tile, False)
    if tiles(sizes) != count and tiles(level_sizes(width, height, tile, True)) == count:
        sizes = level_sizes(width, height, tile, True)
    smaller = sum(math.ceil(w / tile) * math.ceil(h / tile) for w, h in sizes[1:])
    z = len(sizes) - 1
    cols, rows = math.ceil(width / tile), math.ceil(height / tile)
    image = np.zeros((height, width, 3), np.float64)
    for y in range(rows):
        for x in range(cols):
            group = (y * cols + x + smaller) // 256
            stem = os.path.join(folder, "TileGroup%d" % group, "%d-%d-%d" % (z, x, y))
            name = next(stem + e for e in (".jpg", ".png") if os.path.exists(stem + e))
            pixels = np.asarray(Image.open(name).convert("RGB"), np.float64)
            image[y * tile:y * tile + pixels.shape[0], x * tile:x * tile + pixels.shape[1]] = pixels
    return image, tile


def lvx_full_resolution(path):
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "plain.tif")
        subprocess.run(["tiffcp", "-c", "none", path + ",0", plain], check=True,
                       capture_output=True)
        pixels = np.asarray(Image.open(plain).convert("RGB"), np.float64)
        tile = int(subprocess.run(["tiffinfo", path], capture_output=True, text=True)
                   .stdout.split("Tile Width: ")[1].split()[0])
        return pixels, tile


def main():
    source, output = sys.argv[1], sys.argv[2]
    bound = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    expected, _ = full_resolution(source)
    made, tile = lvx_full_resolution(output) if os.path.isfile(output) else full_resolution(output)
    if made.shape[0] < expected.shape[0] or made.shape[1] < expected.shape[1]:
        raise SystemExit("the output is smaller than its source")
    made = made[:expected.shape[0], :expected.shape[1]]
    lowest = 99.0
    for y in range(0, expected.shape[0], tile):
        for x in range(0, expected.shape[1], tile):
            error = ((expected[y:y + tile, x:x + tile] - made[y:y + tile, x:x + tile]) ** 2).mean()
            if error > 0:
                lowest = min(lowest, 10 * math.log10(255 * 255 / error))
    print("%.1f" % lowest)
    sys.exit(1 if lowest < bound else 0)


main()
