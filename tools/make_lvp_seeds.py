#!/usr/bin/python3
"""Writes a small seed corpus of LVP files for the LVP reader fuzz target: a plain file of
two levels, one with tiles never written, and one whose table section declares a hundred
thousand empty blocks before its real ones.

Usage: /usr/bin/python3 tools/make_lvp_seeds.py OUTDIR
"""
import io
import os
import struct
import sys

from PIL import Image


def levels_of(w, h, t):
    """(width, height, columns, rows, edge width, edge height) from the largest level."""
    out = []
    while True:
        if w <= t and h <= t:
            out.append((w, h, 1, 1, w, h))
            return out
        out.append((w, h, (w + t - 1) // t, (h + t - 1) // t, w % t or t, h % t or t))
        w, h = max(1, w // 2), max(1, h // 2)


def split(jpeg):
    """A tile's stream as the file stores it: the table block (SOI, DQT, SOF) and the rest
    (DHT, then SOS to EOI); APPn segments are dropped."""
    tables, rest = bytearray(b"\xff\xd8"), bytearray()
    pos = 2
    while pos + 4 <= len(jpeg):
        marker = jpeg[pos + 1]
        if marker == 0xDA:
            rest += jpeg[pos:]
            break
        end = pos + 2 + struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
        if marker in (0xDB, 0xC0):
            tables += jpeg[pos:end]
        elif not 0xE0 <= marker <= 0xEF:
            rest += jpeg[pos:end]
        pos = end
    return bytes(tables), bytes(rest)


def lvp(w, h, t, empty_blocks=0, unwritten=()):
    levels = levels_of(w, h, t)
    tiles = []  # (level number, height, width, table block bytes, record bytes)
    n = 0
    for index, (lw, lh, cols, rows, ew, eh) in enumerate(levels):
        z = len(levels) - 1 - index
        for y in range(rows):
            for x in range(cols):
                tw = ew if x + 1 == cols else t
                th = eh if y + 1 == rows else t
                img = Image.new("RGB", (tw, th))
                img.putdata([((i * 13 + n * 29) % 256, (i * 7) % 256, (n * 40) % 256)
                             for i in range(tw * th)])
                buf = io.BytesIO()
                img.save(buf, "JPEG", quality=60)
                block, rest = split(buf.getvalue())
                tiles.append((z, th, tw, block, rest))
                n += 1
    # Blocks ordered by level number, then tile height, then width.
    keys = sorted({(z, th, tw) for z, th, tw, _, _ in tiles})
    number = {k: empty_blocks + i for i, k in enumerate(keys)}
    blocks = {}
    for z, th, tw, block, _ in tiles:
        blocks[(z, th, tw)] = block
    table = struct.pack(">I", empty_blocks + len(keys)) + struct.pack(">I", 0) * empty_blocks
    for k in keys:
        table += struct.pack(">I", len(blocks[k])) + blocks[k]
    records = []
    for k, (z, th, tw, _, rest) in enumerate(tiles):
        records.append(b"" if k in unwritten else rest + struct.pack(">I", number[(z, th, tw)]))
    header = bytearray(904)
    struct.pack_into(">I", header, 8, 106)
    struct.pack_into(">I", header, 108, t)
    struct.pack_into(">III", header, 116, len(table), 1, len(tiles))
    prefix = b"\x00\x88" + bytes(134)
    record = struct.pack(">IIIII", 20, 0, len(tiles), w, h)
    out = bytearray(header) + prefix + record + table
    end = len(out) + 8 * len(records)
    for r in records:
        end += len(r)
        out += struct.pack(">Q", end if r else 0)
    for r in records:
        out += r
    return bytes(out)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "plain": lvp(300, 200, 128),
        "unwritten_tiles": lvp(300, 200, 128, unwritten=(1, 4)),
        "empty_blocks": lvp(300, 200, 128, empty_blocks=100000),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".lvp"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
