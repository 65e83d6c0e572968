#!/usr/bin/python3
"""Compares a level of two pyramids (pyramid folders of JPEG tiles, LVX or LVP files), the
full resolution unless LEVEL is given (counted from it, 0), tile by tile: each tile's JPEG stream is decoded on its own by PIL, whatever its
neighbours' coding (grey tiles as grey pixels in all three channels), and the tiles whose
pixels differ are printed as "C,R" (column, row) on one line, in row order, with the worst
PSNR in dB of each after a colon: "3,1:31.2". Prints nothing when every tile is alike.

    pyramid_tiles_differ.py FIRST SECOND [LEVEL]

Exits 1 when the two levels differ in size or tile grid.
"""
import io
import math
import os
import re
import struct
import sys

import numpy as np
from PIL import Image


def decode(stream):
    return np.asarray(Image.open(io.BytesIO(stream)).convert("RGB"), np.float64)


def level_sizes(width, height, tile):
    sizes = [(width, height)]
    while sizes[-1][0] > tile or sizes[-1][1] > tile:
        sizes.append((max(1, sizes[-1][0] // 2), max(1, sizes[-1][1] // 2)))
    return sizes


def folder_tiles(folder, level):
    text = open(os.path.join(folder, "ImageProperties.xml")).read()
    value = lambda name: int(re.search(name + r"""\s*=\s*['"](\d+)['"]""", text, re.I).group(1))
    width, height, tile = value("WIDTH"), value("HEIGHT"), value("TILESIZE")
    sizes = level_sizes(width, height, tile)
    width, height = sizes[level]
    smaller = sum(math.ceil(w / tile) * math.ceil(h / tile) for w, h in sizes[level + 1:])
    z = len(sizes) - 1 - level
    cols, rows = math.ceil(width / tile), math.ceil(height / tile)
    out = {}
    for y in range(rows):
        for x in range(cols):
            group = (y * cols + x + smaller) // 256
            path = os.path.join(folder, "TileGroup%d" % group, "%d-%d-%d.jpg" % (z, x, y))
            out[(x, y)] = open(path, "rb").read()
    return (width, height, tile), out


def lvx_tiles(path, level):
    f = open(path, "rb").read()
    ifd = struct.unpack("<Q", f[8:16])[0]
    for _ in range(level):
        count = struct.unpack("<Q", f[ifd:ifd + 8])[0]
        ifd = struct.unpack("<Q", f[ifd + 8 + 20 * count:ifd + 16 + 20 * count])[0]
    count = struct.unpack("<Q", f[ifd:ifd + 8])[0]
    values, lists = {}, {}
    for i in range(count):
        e = ifd + 8 + 20 * i
        tag, typ, n = struct.unpack("<HHQ", f[e:e + 12])
        size = {3: 2, 4: 4, 16: 8, 7: 1}.get(typ, 8)
        at = e + 12 if n * size <= 8 else struct.unpack("<Q", f[e + 12:e + 20])[0]
        raw = f[at:at + n * size]
        values[tag] = int.from_bytes(f[e + 12:e + 12 + min(size, 8)], "little")
        lists[tag] = raw if typ == 7 else [int.from_bytes(raw[k * size:(k + 1) * size], "little")
                                           for k in range(n)]
    width, height, tile = values[256], values[257], values[322]
    tables = lists.get(347, b"")
    cols = -(-width // tile)
    out = {}
    for k, (off, n) in enumerate(zip(lists[324], lists[325])):
        stream = f[off:off + n]
        if tables and len(tables) > 4:
            stream = b"\xff\xd8" + tables[2:-2] + stream[2:]
        out[(k % cols, k // cols)] = stream
    return (width, height, tile), out


def lvp_tiles(path, level):
    data = open(path, "rb").read()
    header, prefix, record = 904, 136, 20
    words = struct.unpack(">36I", data[:144])
    tile, table_bytes, total = words[27], words[29], words[31]
    width, height = struct.unpack(">II", data[header + prefix + 12:header + prefix + 20])
    sizes = level_sizes(width, height, tile)
    first = sum(math.ceil(w / tile) * math.ceil(h / tile) for w, h in sizes[:level])
    width, height = sizes[level]
    at = header + prefix + record
    (nblocks,) = struct.unpack(">I", data[at:at + 4])
    p, blocks = at + 4, []
    for _ in range(nblocks):
        (n,) = struct.unpack(">I", data[p:p + 4])
        blocks.append(data[p + 4:p + 4 + n])
        p += 4 + n
    offsets_at = at + table_bytes
    ends = struct.unpack(">%dQ" % total, data[offsets_at:offsets_at + 8 * total])
    cols, rows = -(-width // tile), -(-height // tile)
    out = {}
    for k in range(cols * rows):
        start = ends[first + k - 1] if first + k > 0 else offsets_at + 8 * total
        rec = data[start:ends[first + k]]
        (number,) = struct.unpack(">I", rec[-4:])
        out[(k % cols, k // cols)] = blocks[number] + rec[:-4]
    return (width, height, tile), out


def tiles_of(path, level):
    if os.path.isdir(path):
        return folder_tiles(path, level)
    return (lvp_tiles if path.lower().endswith(".lvp") else lvx_tiles)(path, level)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    level = int(argv[3]) if len(argv) == 4 else 0
    (grid_a, a), (grid_b, b) = tiles_of(argv[1], level), tiles_of(argv[2], level)
    if grid_a != grid_b:
        print("the full resolutions differ: %s and %s" % (grid_a, grid_b))
        return 1
    width, height, tile = grid_a
    differ = []
    for (x, y) in sorted(a, key=lambda p: (p[1], p[0])):
        w, h = min(tile, width - x * tile), min(tile, height - y * tile)
        pa, pb = decode(a[(x, y)])[:h, :w], decode(b[(x, y)])[:h, :w]
        error = ((pa - pb) ** 2).mean() if pa.shape == pb.shape else 1e9
        if error > 0:
            differ.append("%d,%d:%.1f" % (x, y, 10 * math.log10(255 * 255 / error)))
    if differ:
        print(" ".join(differ))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
