#!/usr/bin/python3
"""Writes a small LVX file whose right and bottom edge tiles are JPEG frames of their cut size,
as LVX files were written before every tile became a whole TileWidth x TileLength frame, and
beside it the picture it holds as a binary PPM, for comparison.

The picture (a colour gradient under diagonal stripes and rings, made here) is stored as a
little-endian BigTIFF: one tiled directory per level, the full resolution first, each level
half the one before (sizes rounded down) until one tile holds it; all directories right after
the header, the tiles after them at even offsets, then each directory's out-of-line values.
Every tile is a self-contained baseline JPEG (its own tables, YCbCr, 4:2:0) coded by PIL;
the tiles of the last column and the last row cover only the picture, so a 300 x 200
picture at 128-pixel tiles has levels 300 x 200, 150 x 100 and 75 x 50, and base tiles of
44 x 128, 128 x 72 and 44 x 72 pixels on its edges.

With --tile a side that is not a multiple of 16 (120, say) it is an LVX file of such tiles,
as they were written before their sides were taken up to the next multiple of 16; with
--progressive every tile is a progressive JPEG (SOF2), as a folder of tiles made progressive
and copied into an LVX file gave it.

Usage: /usr/bin/python3 tools/make_cut_edge_lvx.py OUT.lvx [--size WxH] [--tile N]
           [--quality Q] [--progressive]
Defaults: --size 300x200 --tile 128 --quality 90. The picture goes to OUT.ppm (OUT.lvx with
.ppm for .lvx, or .ppm added). Prints the level sizes, one line a level.
"""
import argparse
import io
import struct
import sys

import numpy as np
from PIL import Image

DESCRIPTION = b"Created by Veldran Services\0"
SHORT, LONG, ASCII, LONG8 = 3, 4, 2, 16
TYPE_SIZE = {SHORT: 2, LONG: 4, ASCII: 1, LONG8: 8}
TYPE_CODE = {SHORT: "H", LONG: "I", LONG8: "Q"}


def picture(width, height):
    """A gradient with stripes and rings: smooth areas and edges in every part, the last tile
    column and row included, so a misplaced or garbled edge tile shows."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    stripes = 0.5 + 0.5 * np.sin((x + y) * 2 * np.pi / 23.0)
    rings = 0.5 + 0.5 * np.cos(np.hypot(x - width * 0.7, y - height * 0.4) * 2 * np.pi / 31.0)
    r = 255.0 * x / max(width - 1, 1) * 0.7 + 70.0 * stripes
    g = 255.0 * y / max(height - 1, 1) * 0.7 + 70.0 * rings
    b = 120.0 + 100.0 * stripes * rings
    rgb = np.stack([r, g, b], axis=2)
    return Image.fromarray(np.clip(rgb + 0.5, 0, 255).astype(np.uint8), "RGB")


def levels_of(image, tile):
    """The pyramid, full resolution first: each level the one before halved, rounded down,
    until one tile holds it."""
    levels = [image]
    while levels[-1].width > tile or levels[-1].height > tile:
        w, h = levels[-1].width // 2, levels[-1].height // 2
        if w < 1 or h < 1:
            break
        levels.append(levels[-1].resize((w, h), Image.BOX))
    return levels


def jpeg_tile(image, quality, progressive):
    out = io.BytesIO()
    image.save(out, format="JPEG", quality=quality, subsampling=2, progressive=progressive)
    return out.getvalue()


def entry(tag, typ, values):
    """An entry as (tag, type, count, packed values)."""
    if typ == ASCII:
        return tag, typ, len(values), values
    return tag, typ, len(values), struct.pack("<%d%s" % (len(values), TYPE_CODE[typ]), *values)


def directory_entries(width, height, tile, offsets, counts):
    return [
        entry(254, LONG, [0]),
        entry(256, LONG, [width]),
        entry(257, LONG, [height]),
        entry(258, SHORT, [8, 8, 8]),
        entry(259, SHORT, [7]),
        entry(262, SHORT, [6]),
        entry(270, ASCII, DESCRIPTION),
        entry(274, SHORT, [1]),
        entry(277, SHORT, [3]),
        entry(284, SHORT, [1]),
        entry(322, SHORT, [tile]),
        entry(323, SHORT, [tile]),
        entry(324, LONG8, offsets),
        entry(325, LONG, counts),
        entry(530, SHORT, [2, 2]),
        entry(32997, LONG, [1]),
    ]


def directory_size(entries):
    return 8 + 20 * len(entries) + 8


def write_lvx(path, levels, tile, quality, progressive):
    # Tiles of every level, row by row, each cut to the part of its level it covers.
    coded = []
    for image in levels:
        across = -(-image.width // tile)
        down = -(-image.height // tile)
        tiles = []
        for row in range(down):
            for col in range(across):
                box = (col * tile, row * tile, min((col + 1) * tile, image.width),
                       min((row + 1) * tile, image.height))
                tiles.append(jpeg_tile(image.crop(box), quality, progressive))
        coded.append(tiles)

    out = bytearray(16)
    struct.pack_into("<2sHHHQ", out, 0, b"II", 43, 8, 0, 16)
    # Directories first (sized now, their values filled in once the tiles are placed).
    places = []
    for image, tiles in zip(levels, coded):
        n = len(tiles)
        places.append(len(out))
        out += bytes(directory_size(directory_entries(image.width, image.height, tile,
                                                      [0] * n, [0] * n)))
    offsets = []
    for tiles in coded:
        level = []
        for data in tiles:
            if len(out) % 2:
                out += b"\0"
            level.append(len(out))
            out += data
        offsets.append(level)
    for i, (image, tiles) in enumerate(zip(levels, coded)):
        entries = directory_entries(image.width, image.height, tile, offsets[i],
                                    [len(t) for t in tiles])
        packed = bytearray(struct.pack("<Q", len(entries)))
        for tag, typ, count, values in entries:
            if len(values) > 8:
                if len(out) % 2:
                    out += b"\0"
                field = struct.pack("<Q", len(out))
                out += values
            else:
                field = values.ljust(8, b"\0")
            packed += struct.pack("<HHQ", tag, typ, count) + field
        following = places[i + 1] if i + 1 < len(places) else 0
        packed += struct.pack("<Q", following)
        out[places[i]:places[i] + len(packed)] = packed
    with open(path, "wb") as f:
        f.write(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--size", default="300x200")
    parser.add_argument("--tile", type=int, default=128)
    parser.add_argument("--quality", type=int, default=90)
    parser.add_argument("--progressive", action="store_true")
    args = parser.parse_args()
    try:
        width, height = (int(v) for v in args.size.lower().split("x"))
    except ValueError:
        sys.exit("--size takes WIDTHxHEIGHT, not %s" % args.size)
    if width < 1 or height < 1 or width > 16384 or height > 16384:
        sys.exit("--size %s is not a small picture" % args.size)
    if args.tile < 16 or args.tile > 4096:
        sys.exit("--tile takes a side from 16 to 4096")
    image = picture(width, height)
    levels = levels_of(image, args.tile)
    write_lvx(args.out, levels, args.tile, args.quality, args.progressive)
    stem = args.out[:-4] if args.out.lower().endswith(".lvx") else args.out
    image.save(stem + ".ppm", format="PPM")
    for level in levels:
        print("%dx%d" % (level.width, level.height))


if __name__ == "__main__":
    main()
