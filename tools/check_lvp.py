#!/usr/bin/python3
"""Checks an LVP pyramid file on its own terms, independently of the converter's reader:
header, image record, table section and offset table are parsed and cross-checked, the
levels are derived from the image and tile size, and every tile's JPEG stream (its table
block followed by its record) is decoded with PIL's JPEG decoder and must have the size its
place in the pyramid gives it.

Blocks whose components are named R, G, B hold RGB samples although they carry a JFIF
segment (the format fixes both); decoders take JFIF for YCbCr, so such tiles are decoded
with the colour space forced to RGB.

    check_lvp.py FILE [--quiet]

Exit status 0 when every tile decodes to its size; 1 with one line per fault otherwise.
"""
import io
import struct
import sys

from PIL import Image

HEADER = 904
PREFIX = 136
RECORD = 20


def levels_of(width, height, tile):
    """(width, height, columns, rows, edge width, edge height), full resolution first; each
    level halves the one before, a side never below one pixel, down to one tile."""
    out = []
    w, h = width, height
    while True:
        if w <= tile and h <= tile:
            out.append((w, h, 1, 1, w, h))
            return out
        out.append((w, h, -(-w // tile), -(-h // tile), w % tile or tile, h % tile or tile))
        w, h = max(1, w // 2), max(1, h // 2)


def frame_of(block):
    """(component ids, height, width) of the block's frame header, or None."""
    p = 2
    while p + 4 <= len(block):
        if block[p] != 0xFF:
            return None
        marker = block[p + 1]
        length = struct.unpack(">H", block[p + 2:p + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            seg = block[p + 4:p + 2 + length]
            if len(seg) < 6:
                return None
            height, width, count = struct.unpack(">HHB", seg[1:6])
            ids = bytes(seg[6 + 3 * i] for i in range(count) if 6 + 3 * i < len(seg))
            return ids, height, width
        p += 2 + length
    return None


def decode(stream, force_rgb):
    im = Image.open(io.BytesIO(stream))
    if force_rgb:
        im.tile = [(t[0], t[1], t[2], ("RGB", "RGB")) for t in im.tile]
    im.load()
    return im


def check(path, quiet):
    faults = []
    data = open(path, "rb").read()
    if len(data) < HEADER + PREFIX + RECORD + 4:
        return ["the file is shorter than its header"]
    words = struct.unpack(">36I", data[:144])
    if words[2] != 106:
        return ["format code %d, not 106" % words[2]]
    tile, table_bytes, images, total = words[27], words[29], words[30], words[31]
    if images != 1:
        faults.append("%d images; this checker reads one" % images)
    if data[HEADER:HEADER + 4] != b"\x00\x88\x00\x00" or any(data[HEADER + 4:HEADER + PREFIX]):
        faults.append("the image prefix block is not 00 88 00 00 and zeros")
    rec = struct.unpack(">5I", data[HEADER + PREFIX:HEADER + PREFIX + RECORD])
    if rec[0] != RECORD:
        return faults + ["image record size %d, not 20" % rec[0]]
    width, height = rec[3], rec[4]
    if tile < 1 or width < 1 or height < 1:
        return faults + ["tile size %d or image size %d x %d is empty" % (tile, width, height)]
    levels = levels_of(width, height, tile)
    counted = sum(l[2] * l[3] for l in levels)
    if not (rec[2] == total == counted):
        return faults + ["tile counts: header %d, record %d, levels %d" % (total, rec[2], counted)]

    at = HEADER + PREFIX + RECORD
    offsets_at = at + table_bytes
    if offsets_at + 8 * total > len(data):
        return faults + ["the table section and offset table run past the end of the file"]
    (count,) = struct.unpack(">I", data[at:at + 4])
    at += 4
    blocks = []
    for b in range(count):
        if at + 4 > offsets_at:
            return faults + ["table block %d runs past the table section" % b]
        (length,) = struct.unpack(">I", data[at:at + 4])
        if at + 4 + length > offsets_at:
            return faults + ["table block %d runs past the table section" % b]
        block = data[at + 4:at + 4 + length]
        if block[:2] != b"\xff\xd8" or b"\xff\xda" in block:
            faults.append("table block %d is not the start of a JPEG stream without a scan" % b)
        blocks.append(block)
        at += 4 + length
    if at != offsets_at:
        faults.append("the table section holds %d bytes, the header says %d"
                      % (at - HEADER - PREFIX - RECORD, table_bytes))

    ends = struct.unpack(">%dQ" % total, data[offsets_at:offsets_at + 8 * total])
    start = offsets_at + 8 * total
    k = 0
    checked = 0
    for li, (lw, lh, cols, rows, ew, eh) in enumerate(levels):
        for y in range(rows):
            for x in range(cols):
                where = "tile %d (%d,%d of level %d)" % (k, x, y, li)
                end = ends[k]
                k += 1
                if end == 0:
                    faults.append("%s was never written" % where)
                    continue
                if end < start + 4 or end > len(data):
                    faults.append("%s ends at %d, outside %d..%d" % (where, end, start + 4, len(data)))
                    continue
                (number,) = struct.unpack(">I", data[end - 4:end])
                record = data[start:end - 4]
                start = end
                if number >= len(blocks):
                    faults.append("%s names table block %d of %d" % (where, number, len(blocks)))
                    continue
                frame = frame_of(blocks[number])
                want = (ew if x == cols - 1 else tile, eh if y == rows - 1 else tile)
                if frame is None or (frame[2], frame[1]) != want:
                    faults.append("%s: its block's frame is not %d x %d" % ((where,) + want))
                    continue
                try:
                    im = decode(blocks[number] + record, frame[0] == b"RGB")
                except Exception as e:  # the decoder's own words say why
                    faults.append("%s does not decode: %s" % (where, e))
                    continue
                if im.size != want:
                    faults.append("%s decodes to %d x %d, not %d x %d" % ((where,) + im.size + want))
                    continue
                checked += 1
    if start != len(data):
        faults.append("%d bytes follow the last record" % (len(data) - start))
    if not quiet and not faults:
        print("%s: %d x %d, tile %d, %d levels, %d tiles, %d table blocks: every tile decodes"
              % (path, width, height, tile, len(levels), checked, len(blocks)))
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = check(argv[1], "--quiet" in argv[2:])
    for f in faults:
        print("%s: %s" % (argv[1], f), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
