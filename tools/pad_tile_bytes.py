#!/usr/bin/python3
"""Makes every stored tile of a TIFF/BigTIFF (an LVX file) or an LVP file claim SIZE bytes,
its own bytes followed by fill, the file grown over a sparse tail (holes cost no disk). The
tiles themselves are unchanged: a reader that reads a tile only to its end marker reads the
same bytes as from the file before. For checking that memory and time follow the tiles, not
the sizes the file claims.

Usage: /usr/bin/python3 tools/pad_tile_bytes.py tiff|lvp FILE SIZE
tiff: every TileByteCounts value of every directory is set to SIZE (the entries must be LONG
      or LONG8) and the file grown so that each tile's SIZE bytes lie inside it; a tile's
      claimed bytes then run on over the tiles after it and into the tail.
lvp:  every written record is laid out again as SIZE bytes: its stream, zeros, then its
      4-byte table block number, the offset table set to match.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from set_tiff_tag import set_tag  # noqa: E402

TILE_BYTE_COUNTS = 325


def tiff_directories(data):
    """The number of directories in the chain and each one's tile count for tag 325."""
    order = "<" if data[:2] == b"II" else ">"
    big = struct.unpack(order + "H", data[2:4])[0] == 43
    ifd = struct.unpack(order + ("Q" if big else "I"), data[8:16] if big else data[4:8])[0]
    counts = []
    while ifd:
        n = struct.unpack(order + ("Q" if big else "H"), data[ifd:ifd + (8 if big else 2)])[0]
        first = ifd + (8 if big else 2)
        tiles = 0
        for i in range(n):
            e = first + i * (20 if big else 12)
            tag = struct.unpack(order + "H", data[e:e + 2])[0]
            if tag == TILE_BYTE_COUNTS:
                tiles = struct.unpack(order + ("Q" if big else "I"), data[e + 4:e + (12 if big else 8)])[0]
        counts.append(tiles)
        at = first + n * (20 if big else 12)
        ifd = struct.unpack(order + ("Q" if big else "I"), data[at:at + (8 if big else 4)])[0]
    return counts


def pad_tiff(path, size):
    with open(path, "rb") as f:
        data = f.read()
    for directory, tiles in enumerate(tiff_directories(data)):
        for index in range(tiles):
            data = set_tag(data, directory, TILE_BYTE_COUNTS, size, index)
    with open(path, "wb") as f:
        f.write(data)
        # Every tile lies before the old end: SIZE bytes from it stay inside the file.
        f.truncate(len(data) + size)


def be32(b, at):
    return struct.unpack(">I", b[at:at + 4])[0]


def pad_lvp(path, size):
    with open(path, "rb") as f:
        data = f.read()
    header, prefix, record = 904, 136, 20
    table_bytes, images, tiles = be32(data, 4 * 29), be32(data, 4 * 30), be32(data, 4 * 31)
    offsets_at = header + images * (prefix + record) + table_bytes
    records_at = offsets_at + 8 * tiles
    ends = [struct.unpack(">Q", data[offsets_at + 8 * k:offsets_at + 8 * k + 8])[0]
            for k in range(tiles)]
    out = bytearray(data[:records_at])
    pieces, start, at = [], records_at, records_at
    for k, end in enumerate(ends):
        if end == 0:
            continue
        body = data[start:end]
        if len(body) > size:
            raise SystemExit("record %d holds %d bytes, more than %d" % (k, len(body), size))
        pieces.append((at, body[:-4], at + size - 4, body[-4:]))
        start = end
        at += size
        out[offsets_at + 8 * k:offsets_at + 8 * k + 8] = struct.pack(">Q", at)
    with open(path, "wb") as f:
        f.write(out)
        for stream_at, stream, number_at, number in pieces:
            f.seek(stream_at)
            f.write(stream)
            f.seek(number_at)
            f.write(number)
        f.truncate(at)


def main():
    kind, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "tiff":
        pad_tiff(path, size)
    elif kind == "lvp":
        pad_lvp(path, size)
    else:
        raise SystemExit("the kind is tiff or lvp")


if __name__ == "__main__":
    main()
