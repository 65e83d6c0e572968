#!/usr/bin/python3
"""Writes a copy of a pyramid our converter made (an LVX file, an LVP file or a pyramid
folder) with one JPEG tile damaged, for trying what the copying runs make of it.

    damage_jpeg_tile.py INPUT OUTPUT KIND [WHERE]

KIND is one of
  no-scan-data  the tile's headers and scan header, then its end marker at once
  half          the tile cut at half its length and given an end marker
  end-in-data   an end marker written over the middle of its entropy-coded data
  stuffed-end   its first stuffed FF 00 in the entropy-coded data turned into FF D9
  sof2, sof9    its baseline frame header relabelled progressive or arithmetic
  dht3          its first Huffman table segment given a length of 3
  sos0          its scan header given 0 components
  dri1          a restart interval of 1 declared, with no restart markers in the data
  sof-twice     its frame header written twice
  soi-eoi       the tile replaced by its start and end markers alone (FF D8 FF D9)
  app0-200      its JFIF APP0 segment given a length of 200, running over the segments
                after it
  dqt-zero      the first value of its first quantisation table set to 0
  edits:SEED:N  N bytes of the entropy-coded data of a tile chosen by SEED set to values
                chosen by SEED (the tile's end marker kept)
  rgb           the tile's pixels coded again as RGB (cjpeg -rgb: an Adobe marker of
                transform 0)
  rgb-sampled   the same, sampled 2x2 1x1 1x1 as a 4:2:0 level's tiles are
  rgb-ids       its three component ids changed to 'R', 'G', 'B' (frame and scan headers)
  ids012        its three component ids changed to 0, 1, 2 (frame and scan headers) and its
                JFIF and Adobe segments left out: the ids alone are left to tell its colour
  adobe2        its JFIF segment replaced by an Adobe segment of transform 2 (a code for
                four-component images), which libjpeg reads as YCbCr with a warning
  grey          the tile's pixels coded again grey (cjpeg -grayscale)
  width129      its frame header made to say 129 pixels wide
  no-dht        its Huffman table segments left out (a decoder takes the standard tables)
  no-chroma-dht its Huffman tables of slot 1 (chroma, as cjpeg codes it) left out
  empty         the tile's bytes left out altogether (0 bytes)
  precision12   its frame header made to say 12-bit samples
  sampling44    its first component's sampling factors made 4x4
  q20-no-dqt    its pixels coded again at quality 20 (cjpeg), its quantisation tables then
                cut out
The damaged tile is the full resolution's first (column 0, row 0), except for edits and
the rgb kinds, which take its second (column 1, row 0): a level's first tile is the one
whose tables and sampling it takes. WHERE, when given, names the full-resolution tiles
instead: "C,R" for column C of row R, "edges" for every tile of its last column and row, or
"all" for every one of its tiles.
"""
import os
import random
import shutil
import struct
import subprocess
import sys

RECODED = ("rgb", "rgb-sampled", "rgb-ids")


def recode(jpeg, kind):
    """The tile's pixels coded again by cjpeg, or its component ids relabelled."""
    if kind == "rgb-ids":
        b = bytearray(jpeg)
        for marker, s, _ in segments(b):
            if marker == 0xC0:
                for i in range(b[s + 9]):
                    b[s + 10 + 3 * i] = b"RGB"[i]
            elif marker == 0xDA:
                for i in range(b[s + 4]):
                    b[s + 5 + 2 * i] = b"RGB"[i]
        return bytes(b)
    pixels = subprocess.run(["djpeg", "-pnm"], input=jpeg, capture_output=True, check=True).stdout
    args = ["cjpeg", "-grayscale" if kind == "grey" else "-rgb", "-quality", "90"]
    if kind == "rgb-sampled":
        args += ["-sample", "2x2,1x1,1x1"]
    return subprocess.run(args, input=pixels, capture_output=True, check=True).stdout


def segments(jpeg):
    """(marker, start, end) of each segment before the scan data, the scan header last."""
    out, p = [], 2
    while p + 4 <= len(jpeg):
        if jpeg[p] != 0xFF:
            raise ValueError("no marker at %d" % p)
        marker = jpeg[p + 1]
        end = p + 2 + struct.unpack(">H", jpeg[p + 2:p + 4])[0]
        out.append((marker, p, end))
        if marker == 0xDA:
            return out
        p = end
    raise ValueError("no scan header")


def scan_data(jpeg):
    """Where the entropy-coded data starts and where its end marker stands."""
    start = segments(jpeg)[-1][2]
    end = jpeg.rindex(b"\xff\xd9")
    return start, end


def relabel(jpeg, kind):
    """The tile's colour segments and component ids changed, its coded data kept."""
    b = bytearray(jpeg)
    segs = segments(b)
    ids = []
    for marker, s, _ in segs:
        if kind == "ids012" and marker in (0xC0, 0xC1, 0xC2):
            ids = [b[s + 10 + 3 * i] for i in range(b[s + 9])]
            for i in range(len(ids)):
                b[s + 10 + 3 * i] = i
        elif kind == "ids012" and marker == 0xDA:
            for i in range(b[s + 4]):
                b[s + 5 + 2 * i] = ids.index(b[s + 5 + 2 * i])
    colour = lambda m, s: (m == 0xE0 and b[s + 4:s + 9] == b"JFIF\0") or \
        (m == 0xEE and b[s + 4:s + 9] == b"Adobe")
    kept = b"".join(bytes(b[s:e]) for m, s, e in segs if not colour(m, s))
    adobe = b"\xff\xee\x00\x0eAdobe\x00\x64\x00\x00\x00\x00\x02" if kind == "adobe2" else b""
    return bytes(b[:2]) + adobe + kept + bytes(b[segs[-1][2]:])


def damage(jpeg, kind, rng=None):
    if kind in RECODED or kind == "grey":
        return recode(jpeg, kind)
    if kind in ("ids012", "adobe2"):
        return relabel(jpeg, kind)
    if kind == "q20-no-dqt":
        pixels = subprocess.run(["djpeg", "-pnm"], input=jpeg, capture_output=True,
                                check=True).stdout
        coded = subprocess.run(["cjpeg", "-quality", "20"], input=pixels, capture_output=True,
                               check=True).stdout
        return bytes(coded[:2]) + b"".join(coded[s:e] for m, s, e in segments(coded)
                                           if m != 0xDB) + coded[segments(coded)[-1][2]:]
    if kind == "soi-eoi":
        return b"\xff\xd8\xff\xd9"
    if kind == "empty":
        return b""
    b = bytearray(jpeg)
    segs = segments(b)
    find = lambda m: next(s for s in segs if s[0] == m)
    start, end = scan_data(b)
    if kind == "no-scan-data":
        return bytes(b[:start]) + b"\xff\xd9"
    if kind == "half":
        return bytes(b[:len(b) // 2]) + b"\xff\xd9"
    if kind == "end-in-data":
        p = (start + end) // 2
        while b[p - 1] == 0xFF or b[p] == 0xFF or b[p + 1] == 0xFF:
            p += 1
        b[p:p + 2] = b"\xff\xd9"
        return bytes(b)
    if kind == "stuffed-end":
        p = b.index(b"\xff\x00", start)
        b[p + 1] = 0xD9
        return bytes(b)
    if kind in ("sof2", "sof9"):
        b[find(0xC0)[1] + 1] = 0xC2 if kind == "sof2" else 0xC9
        return bytes(b)
    if kind == "dht3":
        p = find(0xC4)[1]
        b[p + 2:p + 4] = b"\x00\x03"
        return bytes(b)
    if kind == "precision12":
        b[find(0xC0)[1] + 4] = 12
        return bytes(b)
    if kind == "sampling44":
        b[find(0xC0)[1] + 11] = 0x44
        return bytes(b)
    if kind == "width129":
        b[find(0xC0)[1] + 7:find(0xC0)[1] + 9] = b"\x00\x81"
        return bytes(b)
    if kind == "no-dht":
        return bytes(b[:2]) + b"".join(bytes(b[s:e]) for m, s, e in segs if m != 0xC4) + \
            bytes(b[segs[-1][2]:])
    if kind == "no-chroma-dht":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import cut_huffman_tables
        return cut_huffman_tables.cut(bytes(b), "chroma")[0]
    if kind == "sos0":
        b[find(0xDA)[1] + 4] = 0
        return bytes(b)
    if kind == "dri1":
        p = find(0xDA)[1]
        return bytes(b[:p]) + b"\xff\xdd\x00\x04\x00\x01" + bytes(b[p:])
    if kind == "app0-200":
        b[find(0xE0)[1] + 2:find(0xE0)[1] + 4] = b"\x00\xc8"
        return bytes(b)
    if kind == "dqt-zero":
        b[find(0xDB)[1] + 5] = 0
        return bytes(b)
    if kind == "sof-twice":
        _, s, e = find(0xC0)
        return bytes(b[:e]) + bytes(b[s:e]) + bytes(b[e:])
    if kind == "edits":
        seed, count = rng
        r = random.Random(seed)
        for _ in range(count):
            b[r.randrange(start, end)] = r.randrange(256)
        return bytes(b)
    raise SystemExit("unknown damage " + kind)


def pick(kind, count):
    """The tile to damage and the damage's own arguments."""
    if kind.startswith("edits:"):
        _, seed, n = kind.split(":")
        return random.Random(int(seed) * 7919).randrange(count), "edits", (int(seed), int(n))
    return (1 if kind in RECODED else 0), kind, None


def chosen(where, cols, rows):
    """The indices (row by row) of the full-resolution tiles WHERE names."""
    if where == "all":
        return list(range(cols * rows))
    if where == "edges":
        return [r * cols + c for r in range(rows) for c in range(cols)
                if c == cols - 1 or r == rows - 1]
    c, r = map(int, where.split(","))
    return [r * cols + c]


def lvx(src, dst, kind, where=None):
    f = bytearray(open(src, "rb").read())
    if f[2] != 43:
        raise SystemExit("not a BigTIFF file")
    ifd = struct.unpack("<Q", f[8:16])[0]
    count = struct.unpack("<Q", f[ifd:ifd + 8])[0]
    lists, values = {}, {}
    for i in range(count):
        e = ifd + 8 + 20 * i
        tag, typ, n = struct.unpack("<HHQ", f[e:e + 12])
        values[tag] = int.from_bytes(f[e + 12:e + 20], "little")
        if tag in (324, 325):
            size = 8 if typ == 16 else 4
            at = e + 12 if n * size <= 8 else struct.unpack("<Q", f[e + 12:e + 20])[0]
            lists[tag] = (at, size, n)
    (oat, osz, n), (cat, csz, _) = lists[324], lists[325]
    index, what, arg = pick(kind, n)
    indices = [index]
    if where:
        tw, th = values[322], values[323]
        indices = chosen(where, -(-values[256] // tw), -(-values[257] // th))
    get = lambda at, sz, k: int.from_bytes(f[at + sz * k:at + sz * (k + 1)], "little")
    for index in indices:
        off, size = get(oat, osz, index), get(cat, csz, index)
        tile = damage(bytes(f[off:off + size]), what, arg)
        new = len(f)
        f += tile
        f[oat + osz * index:oat + osz * (index + 1)] = new.to_bytes(osz, "little")
        f[cat + csz * index:cat + csz * (index + 1)] = len(tile).to_bytes(csz, "little")
    open(dst, "wb").write(f)


def folder(src, dst, kind, where=None):
    shutil.copytree(src, dst)
    tiles = sorted(os.path.join(d, n) for d, _, names in os.walk(dst) for n in names
                   if n.endswith(".jpg"))
    top = max(int(os.path.basename(t).split("-")[0]) for t in tiles)
    base = [t for t in tiles if int(os.path.basename(t).split("-")[0]) == top]
    index, what, arg = pick(kind, len(base))
    column = 1 if what in RECODED else 0
    paths = [base[index] if what == "edits" else next(
        t for t in base if t.endswith("/%d-%d-0.jpg" % (top, column)))]
    if where:
        place = lambda t: tuple(map(int, os.path.basename(t)[:-4].split("-")[1:]))
        cols = max(place(t)[0] for t in base) + 1
        rows = max(place(t)[1] for t in base) + 1
        wanted = chosen(where, cols, rows)
        paths = [t for t in base if place(t)[1] * cols + place(t)[0] in wanted]
    for path in paths:
        data = damage(open(path, "rb").read(), what, arg)
        open(path, "wb").write(data)


def frame_end(tile):
    """Where the frame header of a tile's stream ends."""
    p = 2
    while tile[p + 1] not in (0xC0, 0xC1, 0xC2, 0xC9):
        p += 2 + struct.unpack(">H", tile[p + 2:p + 4])[0]
    return p + 2 + struct.unpack(">H", tile[p + 2:p + 4])[0]


def lvp(src, dst, kind, where=None):
    data = open(src, "rb").read()
    header, prefix, record = 904, 136, 20
    words = list(struct.unpack(">36I", data[:144]))
    table_bytes, total = words[29], words[31]
    at = header + prefix + record
    (nblocks,) = struct.unpack(">I", data[at:at + 4])
    p, blocks = at + 4, []
    for _ in range(nblocks):
        (n,) = struct.unpack(">I", data[p:p + 4])
        blocks.append(data[p + 4:p + 4 + n])
        p += 4 + n
    offsets_at = at + table_bytes
    ends = struct.unpack(">%dQ" % total, data[offsets_at:offsets_at + 8 * total])
    start, records = offsets_at + 8 * total, []
    for e in ends:
        records.append(data[start:e])
        start = e
    index, what, arg = pick(kind, total)
    indices = [index]
    if where:
        tile_size = words[27]
        width, height = struct.unpack(">II", data[header + prefix + 12:header + prefix + 20])
        indices = chosen(where, -(-width // tile_size), -(-height // tile_size))
    for index in indices:
        damage_record(blocks, records, index, what, arg)
    section = struct.pack(">I", len(blocks)) + b"".join(struct.pack(">I", len(b)) + b for b in blocks)
    words[29] = len(section)
    out = bytearray(struct.pack(">36I", *words) + data[144:at]) + section
    end = len(out) + 8 * total
    for r in records:
        end += len(r)
        out += struct.pack(">Q", end)
    for r in records:
        out += r
    open(dst, "wb").write(out)


def damage_record(blocks, records, index, what, arg):
    """Record index damaged, its headers moved into a table block of its own."""
    rec = records[index]
    (number,) = struct.unpack(">I", rec[-4:])
    whole = blocks[number] + rec[:-4]
    tile = damage(whole, what, arg)
    # Everything up to the end of the frame header goes to a table block of its own, so
    # that no other tile shares the damage; a damaged segment after it is not parsed. A
    # tile without a frame header is all block; one whose lengths were damaged before its
    # frame header is cut where its frame header ended before.
    if what == "soi-eoi":
        split = len(tile)
    else:
        split = frame_end(whole if what == "app0-200" else tile)
    table, rest = tile[:split], tile[split:]
    blocks.append(table)
    records[index] = rest + struct.pack(">I", len(blocks) - 1)


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, dst, kind = argv[1:4]
    where = argv[4] if len(argv) == 5 else None
    if os.path.isdir(src):
        folder(src, dst, kind, where)
    elif src.lower().endswith(".lvp"):
        lvp(src, dst, kind, where)
    else:
        lvx(src, dst, kind, where)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
