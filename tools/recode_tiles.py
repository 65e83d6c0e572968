#!/usr/bin/python3
"""Writes a copy of an LVX file or a pyramid folder with some of its JPEG tiles replaced by
what a shell command makes of them (the tile's bytes on its standard input, the new tile's on
its output), for making pyramids whose tiles are coded unlike their neighbours.

    recode_tiles.py INPUT OUTPUT LEVEL TILES COMMAND [--no-shared-tables]

LEVEL counts the source's levels from 0, the full resolution (in an LVX file its directory;
in a folder, the largest level is 0). TILES is a list of "C,R" (column C of row R) separated
by spaces, or "all". COMMAND runs in sh, e.g. "djpeg -pnm | cjpeg -grayscale -quality 90".
In an LVX file the new bytes are appended and the tile's offset and byte count changed;
with --no-shared-tables the level's JPEGTables are cut to their start and end markers, so
that each tile holds only its own tables (give every tile of the level).
"""
import os
import shutil
import struct
import subprocess
import sys


def run(command, tile):
    return subprocess.run(["sh", "-c", command], input=tile, capture_output=True,
                          check=True).stdout


def wanted(tiles, cols, rows):
    if tiles == "all":
        return [(c, r) for r in range(rows) for c in range(cols)]
    return [tuple(map(int, t.split(","))) for t in tiles.split()]


def lvx(src, dst, level, tiles, command, no_tables=False):
    f = bytearray(open(src, "rb").read())
    if f[2] != 43:
        raise SystemExit("not a BigTIFF file")
    ifd = struct.unpack("<Q", f[8:16])[0]
    for _ in range(level):
        count = struct.unpack("<Q", f[ifd:ifd + 8])[0]
        ifd = struct.unpack("<Q", f[ifd + 8 + 20 * count:ifd + 16 + 20 * count])[0]
        if ifd == 0:
            raise SystemExit("the file has no level %d" % level)
    count = struct.unpack("<Q", f[ifd:ifd + 8])[0]
    lists, values = {}, {}
    for i in range(count):
        e = ifd + 8 + 20 * i
        tag, typ, n = struct.unpack("<HHQ", f[e:e + 12])
        values[tag] = int.from_bytes(f[e + 12:e + 20], "little")
        if tag in (324, 325):
            size = 8 if typ == 16 else 4
            at = e + 12 if n * size <= 8 else struct.unpack("<Q", f[e + 12:e + 20])[0]
            lists[tag] = (at, size)
        if tag == 347 and no_tables:
            f[e + 4:e + 20] = struct.pack("<Q", 4) + b"\xff\xd8\xff\xd9" + bytes(4)
    (oat, osz), (cat, csz) = lists[324], lists[325]
    cols = -(-values[256] // values[322])
    rows = -(-values[257] // values[323])
    get = lambda at, sz, k: int.from_bytes(f[at + sz * k:at + sz * (k + 1)], "little")
    for c, r in wanted(tiles, cols, rows):
        index = r * cols + c
        off, size = get(oat, osz, index), get(cat, csz, index)
        tile = run(command, bytes(f[off:off + size]))
        new = len(f)
        f += tile
        f[oat + osz * index:oat + osz * (index + 1)] = new.to_bytes(osz, "little")
        f[cat + csz * index:cat + csz * (index + 1)] = len(tile).to_bytes(csz, "little")
    open(dst, "wb").write(f)


def folder(src, dst, level, tiles, command):
    if os.path.abspath(src) != os.path.abspath(dst):
        shutil.copytree(src, dst)
    paths = [os.path.join(d, n) for d, _, names in os.walk(dst) for n in names
             if n.endswith(".jpg")]
    place = lambda t: tuple(map(int, os.path.basename(t)[:-4].split("-")))
    top = max(place(t)[0] for t in paths)
    mine = {place(t)[1:]: t for t in paths if place(t)[0] == top - level}
    cols = max(c for c, _ in mine) + 1
    rows = max(r for _, r in mine) + 1
    for at in wanted(tiles, cols, rows):
        path = mine[at]
        data = run(command, open(path, "rb").read())
        open(path, "wb").write(data)


def main(argv):
    no_tables = argv[6:] == ["--no-shared-tables"]
    if len(argv) != 6 + no_tables:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, dst, level, tiles, command = argv[1:6]
    if os.path.isdir(src):
        folder(src, dst, int(level), tiles, command)
    else:
        lvx(src, dst, int(level), tiles, command, no_tables)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
