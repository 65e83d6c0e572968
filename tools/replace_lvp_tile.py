#!/usr/bin/python3
"""Writes a copy of an LVP file with one tile replaced by a JPEG stream of its own: the
stream's header up to its frame (start marker, JFIF segment, quantisation tables and frame
header) becomes a table block of its own, added after the file's blocks, and the rest (its
Huffman tables, scan and end marker) the tile's record, naming that block. For making LVP
files whose tiles are coded unlike their neighbours (a grey tile in a colour file).

    replace_lvp_tile.py INPUT OUTPUT LEVEL COLUMN ROW STREAM

LEVEL counts the file's levels from 0, the full resolution.
"""
import math
import struct
import sys

HEADER, PREFIX, RECORD = 904, 136, 20


def level_sizes(width, height, tile):
    sizes = [(width, height)]
    while sizes[-1][0] > tile or sizes[-1][1] > tile:
        sizes.append((max(1, sizes[-1][0] // 2), max(1, sizes[-1][1] // 2)))
    return sizes


def split(stream):
    """The stream's block (SOI, APPn, DQT, frame) and its record bytes (everything else)."""
    block, record, p = bytearray(stream[:2]), bytearray(), 2
    while p + 4 <= len(stream):
        marker, n = stream[p + 1], int.from_bytes(stream[p + 2:p + 4], "big")
        segment = stream[p:p + 2 + n]
        if marker == 0xDA:
            record += stream[p:]
            return bytes(block), bytes(record)
        if marker == 0xDB or 0xE0 <= marker <= 0xEF or (0xC0 <= marker <= 0xCF and
                                                         marker not in (0xC4, 0xC8, 0xCC)):
            block += segment
        else:
            record += segment
        p += 2 + n
    raise SystemExit("the stream has no scan")


def main(argv):
    if len(argv) != 7:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    data = open(argv[1], "rb").read()
    level, column, row = int(argv[3]), int(argv[4]), int(argv[5])
    block, record = split(open(argv[6], "rb").read())
    words = list(struct.unpack(">36I", data[:144]))
    tile, table_bytes, total = words[27], words[29], words[31]
    width, height = struct.unpack(">II", data[HEADER + PREFIX + 12:HEADER + PREFIX + 20])
    sizes = level_sizes(width, height, tile)
    grid = lambda w, h: (math.ceil(w / tile), math.ceil(h / tile))
    first = sum(grid(*s)[0] * grid(*s)[1] for s in sizes[:level])
    cols = grid(*sizes[level])[0]
    index = first + row * cols + column
    at = HEADER + PREFIX + RECORD
    (count,) = struct.unpack(">I", data[at:at + 4])
    blocks = data[at + 4:at + table_bytes]
    offsets_at = at + table_bytes
    ends = struct.unpack(">%dQ" % total, data[offsets_at:offsets_at + 8 * total])
    start = offsets_at + 8 * total
    records = []
    for k in range(total):
        records.append(data[start:ends[k]])
        start = ends[k]
    records[index] = record + struct.pack(">I", count)
    tables = struct.pack(">I", count + 1) + blocks + struct.pack(">I", len(block)) + block
    words[29] = len(tables)
    head = struct.pack(">36I", *words) + data[144:at]
    offsets_at = len(head) + len(tables)
    end, new_ends = offsets_at + 8 * total, []
    for r in records:
        end += len(r)
        new_ends.append(end)
    with open(argv[2], "wb") as f:
        f.write(head + tables + struct.pack(">%dQ" % total, *new_ends) + b"".join(records))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
