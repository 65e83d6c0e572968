#!/usr/bin/python3
"""Writes small whole-slide TIFF and BigTIFF files, one or more per slide flavour, with the
tags, texts, directory layout and tile bytes each flavour is recognised by, plus a manifest
of what a reader must find in each.

Usage: /usr/bin/python3 tools/make_slide_fixtures.py OUTDIR
       /usr/bin/python3 tools/make_slide_fixtures.py --large FILE.svs WIDTHxHEIGHT
       /usr/bin/python3 tools/make_slide_fixtures.py --large-trestle FILE.tif COLSxROWS
       /usr/bin/python3 tools/make_slide_fixtures.py --own-tables FILE WIDTHxHEIGHT
The second form writes one Aperio-like slide of the given size, the third a MedScan file of
that many overlapping 512-pixel tiles, both for benchmarks. The fourth writes a plain tiled
JPEG TIFF of one directory whose tiles carry their own tables, without JPEGTables.

OUTDIR/manifest.txt has one line per file:
    name flavour=F levels=WxH,WxH,... tile=WxH [scans=N] [planes=P] [mag=M] [mpp=R]
The levels are those of scan 0 (focal plane 0), widest first.

OUTDIR/trestle/ holds MedScan (Trestle) files whose JPEG tiles overlap their neighbours,
with their own manifest and the stitched pixels each must give (see write_trestle).

OUTDIR/forged/ holds files whose first directory lies about their tiles (see FORGED).

The TIFF writer below gives full control of the byte order, the classic or BigTIFF form,
where directories and data go, the type and count of every entry, and the tile bytes. The
tiles are encoded with PIL (JPEG, JPEG 2000), cjpeg (JPEG strips with restart markers) or
our own LZW coder, so that every compression a slide can hold is present.
"""
import io
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from set_tiff_tag import set_tag  # noqa: E402

# TIFF field types: element size and struct code.
TYPES = {1: (1, "B"), 2: (1, "B"), 3: (2, "H"), 4: (4, "I"), 5: (8, "II"), 6: (1, "b"),
         7: (1, "B"), 8: (2, "h"), 9: (4, "i"), 10: (8, "ii"), 11: (4, "f"), 12: (8, "d"),
         16: (8, "Q"), 17: (8, "q"), 18: (8, "Q")}
BYTE, ASCII, SHORT, LONG, RATIONAL, UNDEFINED, FLOAT, LONG8 = 1, 2, 3, 4, 5, 7, 11, 16

T_SUBFILE, T_WIDTH, T_LENGTH, T_BITS, T_COMPRESSION, T_PHOTOMETRIC = 254, 256, 257, 258, 259, 262
T_DESCRIPTION, T_MAKE, T_MODEL, T_STRIP_OFFSETS, T_SAMPLES, T_ROWS = 270, 271, 272, 273, 277, 278
T_STRIP_COUNTS, T_XRES, T_YRES, T_PLANAR, T_UNIT, T_SOFTWARE = 279, 282, 283, 284, 296, 305
T_PREDICTOR, T_TILE_W, T_TILE_L, T_TILE_OFFSETS, T_TILE_COUNTS = 317, 322, 323, 324, 325
T_JPEG_TABLES, T_YCBCR_SUB, T_XMP = 347, 530, 700


class Blobs:
    """A list of data blocks whose offsets the writer fills into an entry; a None block is
    a tile never written (offset 0, count 0)."""

    def __init__(self, blocks, count_tag, count_type=LONG, offset_type=LONG):
        self.blocks = blocks
        self.count_tag = count_tag
        self.count_type = count_type
        self.offset_type = offset_type


class Ifd:
    def __init__(self, entries=None):
        # tag -> (type, values); values: list of numbers, list of (num, den), bytes, str
        # or Blobs.
        self.entries = dict(entries or {})
        self.next_override = None  # a next-directory offset written as given

    def set(self, tag, typ, values):
        self.entries[tag] = (typ, values)


def _values_bytes(order, typ, values):
    size, code = TYPES[typ]
    if isinstance(values, str):
        values = values.encode("latin-1") + b"\0"
    if isinstance(values, (bytes, bytearray)):
        return bytes(values), len(values)
    out = bytearray()
    for v in values:
        if typ in (RATIONAL, 10):
            out += struct.pack(order + code, *v)
        else:
            out += struct.pack(order + code, v)
    return bytes(out), len(values)


class TiffWriter:
    """big: BigTIFF form; order '<' or '>'; dirs_first: every directory consecutive right
    after the header (the layout of pyramid files written in one go), else each
    directory after its own data; gap: bytes left between consecutive directories."""

    def __init__(self, big=False, order="<", dirs_first=False, gap=0):
        self.big = big
        self.order = order
        self.dirs_first = dirs_first
        self.gap = gap
        self.ifds = []

    def add(self, ifd):
        self.ifds.append(ifd)
        return ifd

    def _dir_size(self, ifd):
        n = len(self._expanded(ifd))
        return 8 + 20 * n + 8 if self.big else 2 + 12 * n + 4

    def _expanded(self, ifd):
        entries = dict(ifd.entries)
        for tag, (typ, vals) in ifd.entries.items():
            if isinstance(vals, Blobs):
                entries[vals.count_tag] = (vals.count_type, vals)
        return entries

    def write(self):
        o = self.order
        out = bytearray()
        if self.big:
            out += (b"II" if o == "<" else b"MM") + struct.pack(o + "HHH", 43, 8, 0)
            out += b"\0" * 8
        else:
            out += (b"II" if o == "<" else b"MM") + struct.pack(o + "H", 42) + b"\0" * 4

        def align():
            if len(out) % 2:
                out.append(0)

        dir_pos = []
        if self.dirs_first:
            for ifd in self.ifds:
                dir_pos.append(len(out))
                out += b"\0" * self._dir_size(ifd)
                out += b"\0" * self.gap

        for i, ifd in enumerate(self.ifds):
            entries = self._expanded(ifd)
            # Data blocks first, then out-of-line values.
            blob_offsets = {}
            for tag, (typ, vals) in ifd.entries.items():
                if isinstance(vals, Blobs):
                    offs = []
                    for block in vals.blocks:
                        if block is None:
                            offs.append(0)
                            continue
                        align()
                        offs.append(len(out))
                        out += block
                    blob_offsets[tag] = offs
            raw = {}
            for tag, (typ, vals) in entries.items():
                if isinstance(vals, Blobs):
                    if tag in blob_offsets:
                        vals_list = blob_offsets[tag]
                        typ = vals.offset_type
                    else:
                        vals_list = [0 if b is None else len(b) for b in vals.blocks]
                    data, count = _values_bytes(o, typ, vals_list)
                else:
                    data, count = _values_bytes(o, typ, vals)
                inline = 8 if self.big else 4
                if len(data) > inline:
                    align()
                    pos = len(out)
                    out += data
                    raw[tag] = (typ, count, None, pos)
                else:
                    raw[tag] = (typ, count, data.ljust(inline, b"\0"), None)
            if not self.dirs_first:
                align()
                dir_pos.append(len(out))
                out += b"\0" * self._dir_size(ifd)
            pos = dir_pos[i]
            body = bytearray()
            tags = sorted(raw)
            if self.big:
                body += struct.pack(o + "Q", len(tags))
            else:
                body += struct.pack(o + "H", len(tags))
            for tag in tags:
                typ, count, data, vpos = raw[tag]
                if self.big:
                    body += struct.pack(o + "HHQ", tag, typ, count)
                    body += data if data is not None else struct.pack(o + "Q", vpos)
                else:
                    body += struct.pack(o + "HHI", tag, typ, count)
                    body += data if data is not None else struct.pack(o + "I", vpos)
            out[pos:pos + len(body)] = body
        # Chain the directories.
        first = dir_pos[0] if dir_pos else 0
        if self.big:
            out[8:16] = struct.pack(o + "Q", first)
        else:
            out[4:8] = struct.pack(o + "I", first)
        for i, ifd in enumerate(self.ifds):
            nxt = dir_pos[i + 1] if i + 1 < len(self.ifds) else 0
            if ifd.next_override is not None:
                nxt = ifd.next_override
            n = len(self._expanded(ifd))
            if self.big:
                at = dir_pos[i] + 8 + 20 * n
                out[at:at + 8] = struct.pack(o + "Q", nxt)
            else:
                at = dir_pos[i] + 2 + 12 * n
                out[at:at + 4] = struct.pack(o + "I", nxt)
        self.dir_positions = dir_pos
        return bytes(out)


# ---------------------------------------------------------------------------------------
# Pixels and tile coders

def source_image(width, height, seed=1):
    """A smooth colour field with some edges, so that JPEG errors stay small and a wrong
    tile position shows."""
    y, x = np.mgrid[0:height, 0:width]
    r = (x * 255 // max(1, width - 1))
    g = (y * 255 // max(1, height - 1))
    b = ((x // 37 + y // 29 + seed) % 2) * 120 + 60
    return np.dstack([r, g, b]).astype(np.uint8)


def halve(img):
    h, w = img.shape[:2]
    return np.asarray(Image.fromarray(img).resize((max(1, w // 2), max(1, h // 2)),
                                                  Image.BILINEAR))


def cut_tiles(img, tw, th):
    """Tiles left to right, top to bottom, edge tiles padded to the full tile size by
    repeating the last row and column (as scanners pad)."""
    h, w = img.shape[:2]
    tiles = []
    for ty in range(0, h, th):
        for tx in range(0, w, tw):
            t = img[ty:ty + th, tx:tx + tw]
            t = np.pad(t, ((0, th - t.shape[0]), (0, tw - t.shape[1]), (0, 0)), mode="edge")
            tiles.append(t)
    return tiles


def jpeg_bytes(img, quality=90, subsampling=2):
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "JPEG", quality=quality, subsampling=subsampling)
    return buf.getvalue()


def jpeg_segments(data):
    """(marker, start, end) of every segment up to and including SOS."""
    segs = []
    pos = 2
    while pos + 4 <= len(data):
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        segs.append((marker, pos, pos + 2 + length))
        pos += 2 + length
        if marker == 0xDA:
            break
    return segs


def split_tables(data):
    """A complete JPEG stream as (tables-only stream, abbreviated stream)."""
    tables = bytearray(b"\xff\xd8")
    rest = bytearray(b"\xff\xd8")
    segs = jpeg_segments(data)
    for marker, start, end in segs:
        if marker in (0xDB, 0xC4):
            tables += data[start:end]
        elif marker != 0xDA and 0xE0 <= marker <= 0xEF:
            continue
        else:
            rest += data[start:end]
    rest += data[segs[-1][2]:]
    tables += b"\xff\xd9"
    return bytes(tables), bytes(rest)


def j2k_bytes(img):
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "JPEG2000", no_jp2=True, irreversible=True,
                              quality_mode="rates", quality_layers=[20])
    return buf.getvalue()


def lzw_encode(data):
    """TIFF LZW (MSB-first codes, early change), the same code stream libtiff writes."""
    CLEAR, EOI, FIRST = 256, 257, 258
    out = bytearray()
    acc = 0
    nacc = 0

    def put(code, nbits):
        nonlocal acc, nacc
        acc = (acc << nbits) | code
        nacc += nbits
        while nacc >= 8:
            nacc -= 8
            out.append((acc >> nacc) & 0xFF)
        acc &= (1 << nacc) - 1

    nbits, maxcode, free = 9, 511, FIRST
    table = {}
    put(CLEAR, nbits)
    if not data:
        put(EOI, nbits)
    else:
        ent = data[0]
        for c in data[1:]:
            key = (ent, c)
            if key in table:
                ent = table[key]
                continue
            put(ent, nbits)
            ent = c
            if free == 4094:
                put(CLEAR, nbits)
                nbits, maxcode, free = 9, 511, FIRST
                table = {}
            else:
                table[key] = free
                free += 1
                if free > maxcode:
                    nbits += 1
                    maxcode = (1 << nbits) - 1
        put(ent, nbits)
        free += 1
        if free > maxcode and free != 4094:
            nbits += 1
        put(EOI, nbits)
    if nacc:
        out.append((acc << (8 - nacc)) & 0xFF)
    return bytes(out)


def predict(tile):
    """Horizontal differencing of 8-bit samples (Predictor 2)."""
    t = tile.astype(np.int16)
    d = t.copy()
    d[:, 1:, :] = t[:, 1:, :] - t[:, :-1, :]
    return (d & 0xFF).astype(np.uint8)


def cjpeg_restart(img, restart, sample="2x2"):
    """A baseline JPEG with a restart marker every `restart` MCUs, by cjpeg."""
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.ppm")
        Image.fromarray(img).save(src)
        res = subprocess.run(["cjpeg", "-quality", "90", "-sample", sample,
                              "-restart", "%dB" % restart, src], check=True,
                             capture_output=True)
        return res.stdout


def claim_frame(data, w, h):
    """The stream with its frame header claiming w x h pixels, whatever its data holds."""
    out = bytearray(data)
    for marker, start, _ in jpeg_segments(data):
        if marker == 0xC0:
            out[start + 5:start + 9] = struct.pack(">HH", h, w)
    return bytes(out)


def rgb_jpeg_ids012(img, quality=90, ycbcr=False):
    """An RGB-coded JPEG (no colour transform) whose components are named 0, 1, 2, with
    neither a JFIF nor an Adobe segment: only the names tell a decoder what the samples
    are. ycbcr: coded YCbCr 4:4:4 instead, named and stripped the same way."""
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.ppm")
        Image.fromarray(img).save(src)
        coding = ["-sample", "1x1"] if ycbcr else ["-rgb"]
        data = subprocess.run(["cjpeg"] + coding + ["-quality", str(quality), src], check=True,
                              capture_output=True).stdout
    out = bytearray(b"\xff\xd8")
    segs = jpeg_segments(data)
    for marker, start, end in segs:
        if 0xE0 <= marker <= 0xEF:
            continue
        seg = bytearray(data[start:end])
        if marker == 0xC0:
            for i in range(seg[9]):
                seg[10 + 3 * i] = i
        elif marker == 0xDA:
            for i in range(seg[4]):
                seg[5 + 2 * i] = i
        out += seg
    out += data[segs[-1][2]:]
    return bytes(out)


def restart_offsets(data):
    """Offsets of every restart interval's first byte: the byte after the SOS segment,
    then the byte after each RSTn marker."""
    segs = jpeg_segments(data)
    pos = segs[-1][2]
    offs = [pos]
    i = pos
    while i + 1 < len(data):
        if data[i] == 0xFF and 0xD0 <= data[i + 1] <= 0xD7:
            offs.append(i + 2)
            i += 2
        else:
            i += 1
    return offs


# ---------------------------------------------------------------------------------------
# Directory builders

def common(ifd, w, h, compression, photometric=2, samples=3):
    ifd.set(T_WIDTH, LONG, [w])
    ifd.set(T_LENGTH, LONG, [h])
    ifd.set(T_BITS, SHORT, [8] * samples)
    ifd.set(T_COMPRESSION, SHORT, [compression])
    ifd.set(T_PHOTOMETRIC, SHORT, [photometric])
    ifd.set(T_SAMPLES, SHORT, [samples])
    ifd.set(T_PLANAR, SHORT, [1])


def jpeg_tiled(img, tw=256, th=256, tables=True, desc=None, quality=90, subsampling=2,
               big=False, frame=None, ids012=False, ycbcr_ids012=False):
    """A tiled YCbCr JPEG directory; with tables the tiles are abbreviated and the shared
    tables sit in JPEGTables. frame: the (w, h) every tile's frame header claims. ids012:
    RGB tiles coded without colour transform, components named 0, 1, 2 (RGB photometric).
    ycbcr_ids012: YCbCr 4:4:4 tiles named so (YCbCr photometric)."""
    h, w = img.shape[:2]
    ifd = Ifd()
    common(ifd, w, h, 7, photometric=2 if ids012 else 6)
    if not ids012:
        ifd.set(T_YCBCR_SUB, SHORT, [2, 2] if subsampling == 2 and not ycbcr_ids012 else [1, 1])
    ifd.set(T_TILE_W, SHORT, [tw])
    ifd.set(T_TILE_L, SHORT, [th])
    blocks = []
    table_stream = None
    for t in cut_tiles(img, tw, th):
        data = (rgb_jpeg_ids012(t, quality, ycbcr_ids012) if ids012 or ycbcr_ids012
                else jpeg_bytes(t, quality, subsampling))
        if frame:
            data = claim_frame(data, *frame)
        if tables:
            table_stream, data = split_tables(data)
        blocks.append(data)
    offtype = LONG8 if big else LONG
    ifd.set(T_TILE_OFFSETS, offtype, Blobs(blocks, T_TILE_COUNTS, offtype, offtype))
    if tables:
        ifd.set(T_JPEG_TABLES, UNDEFINED, table_stream)
    if desc is not None:
        ifd.set(T_DESCRIPTION, ASCII, desc)
    return ifd


def raw_tiled(img, compression, tw=128, th=128, desc=None, predictor=False, big=False):
    h, w = img.shape[:2]
    ifd = Ifd()
    common(ifd, w, h, compression)
    ifd.set(T_TILE_W, SHORT, [tw])
    ifd.set(T_TILE_L, SHORT, [th])
    blocks = []
    for t in cut_tiles(img, tw, th):
        if compression == 1:
            blocks.append(t.tobytes())
        elif compression == 5:
            blocks.append(lzw_encode((predict(t) if predictor else t).tobytes()))
        elif compression in (33003, 33005):
            blocks.append(j2k_bytes(t))
        elif compression == 34933:
            buf = io.BytesIO()
            Image.fromarray(t).save(buf, "PNG")
            blocks.append(buf.getvalue())
    offtype = LONG8 if big else LONG
    ifd.set(T_TILE_OFFSETS, offtype, Blobs(blocks, T_TILE_COUNTS, offtype, offtype))
    if predictor:
        ifd.set(T_PREDICTOR, SHORT, [2])
    if desc is not None:
        ifd.set(T_DESCRIPTION, ASCII, desc)
    return ifd


def jpeg_stripped(img, desc=None, subfile=None, rows=None):
    """A stripped JPEG directory; with rows, each strip of that many rows is a JPEG stream
    of its own."""
    h, w = img.shape[:2]
    ifd = Ifd()
    common(ifd, w, h, 7, photometric=6)
    ifd.set(T_YCBCR_SUB, SHORT, [2, 2])
    rows = rows or h
    ifd.set(T_ROWS, LONG, [rows])
    strips = [jpeg_bytes(img[y:y + rows]) for y in range(0, h, rows)]
    ifd.set(T_STRIP_OFFSETS, LONG, Blobs(strips, T_STRIP_COUNTS))
    if desc is not None:
        ifd.set(T_DESCRIPTION, ASCII, desc)
    if subfile is not None:
        ifd.set(T_SUBFILE, LONG, [subfile])
    return ifd


def lzw_stripped(img, desc=None, subfile=None, rows=16):
    h, w = img.shape[:2]
    ifd = Ifd()
    common(ifd, w, h, 5)
    ifd.set(T_ROWS, LONG, [rows])
    strips = [lzw_encode(predict(img[y:y + rows]).tobytes()) for y in range(0, h, rows)]
    ifd.set(T_STRIP_OFFSETS, LONG, Blobs(strips, T_STRIP_COUNTS))
    ifd.set(T_PREDICTOR, SHORT, [2])
    if desc is not None:
        ifd.set(T_DESCRIPTION, ASCII, desc)
    if subfile is not None:
        ifd.set(T_SUBFILE, LONG, [subfile])
    return ifd


def pyramid(w, h, count, seed=1):
    img = source_image(w, h, seed)
    levels = [img]
    for _ in range(count - 1):
        levels.append(halve(levels[-1]))
    return levels


def sizes(levels):
    return [(lv.shape[1], lv.shape[0]) for lv in levels]


# ---------------------------------------------------------------------------------------
# The fixtures

APERIO_DESC = ("Aperio Image Library v11.2.1\r\n1000x760 [0,0 1000x760] (256x256) "
               "JPEG/RGB Q=90|AppMag = 20|MPP = 0.4990|Filename = fixture")
LEICA_NS = "http://www.leica-microsystems.com/scn/2010/10/01"


def aperio(big=False, order="<", label_width=None):
    """label_width: the width the label's directory claims (its strips hold 120)."""
    lv = pyramid(1000, 760, 3)
    t = TiffWriter(big=big, order=order)
    t.add(jpeg_tiled(lv[0], desc=APERIO_DESC, big=big))
    thumb = np.asarray(Image.fromarray(lv[0]).resize((250, 190)))
    t.add(jpeg_stripped(thumb, desc="Aperio Image Library v11.2.1\r\n1000x760 -> 250x190"))
    t.add(jpeg_tiled(lv[1], desc="Aperio Image Library v11.2.1\r\n500x380 (256x256) "
                     "JPEG/RGB Q=90", big=big))
    t.add(jpeg_tiled(lv[2], desc="Aperio Image Library v11.2.1\r\n250x190 (256x256) "
                     "JPEG/RGB Q=90", big=big))
    label = t.add(lzw_stripped(source_image(120, 80, 3), desc="Aperio Image Library v11.2.1\r\n"
                               "label 120x80", subfile=1))
    if label_width:
        label.set(T_WIDTH, LONG, [label_width])
    t.add(jpeg_stripped(source_image(200, 96, 5), desc="Aperio Image Library v11.2.1\r\n"
                        "macro 200x96", subfile=9, rows=32))
    return t.write(), dict(flavour=0, levels=sizes(lv), tile=(256, 256), mag=20, mpp=0.499)


def aperio_smallest_first():
    """Tiled levels stored smallest first, resolution only in TIFF tags (centimetres)."""
    lv = pyramid(600, 400, 3)
    t = TiffWriter()
    for img in reversed(lv):
        d = t.add(jpeg_tiled(img, 128, 128, desc="generic"))
        d.set(T_XRES, RATIONAL, [(400000, 10)])
        d.set(T_YRES, RATIONAL, [(400000, 10)])
        d.set(T_UNIT, SHORT, [3])
    return t.write(), dict(flavour=0, levels=sizes(lv), tile=(128, 128), mag=0, mpp=0.25)


def lzw_slide():
    img = source_image(300, 200, 7)
    t = TiffWriter()
    t.add(raw_tiled(img, 5, 128, 128, predictor=True))
    return t.write(), dict(flavour=0, levels=[(300, 200)], tile=(128, 128))


def lzw_rgba():
    """Four samples a pixel: the predictor runs over 4-byte pixels."""
    rgb = source_image(200, 150, 10)
    alpha = ((np.arange(200)[None, :] + np.arange(150)[:, None]) % 256).astype(np.uint8)
    img = np.dstack([rgb, alpha])
    t = TiffWriter()
    d = t.add(raw_tiled(img, 5, 128, 128, predictor=True))
    common(d, 200, 150, 5, samples=4)
    d.set(338, SHORT, [2])
    return t.write(), dict(flavour=0, levels=[(200, 150)], tile=(128, 128))


def lzw_planes(samples=3, predictor=True):
    """LZW tiles stored as separate planes (PlanarConfiguration 2): every tile of the first
    sample, then every tile of the next, each one plane of 8-bit samples."""
    rgb = source_image(300, 200, 11)
    alpha = ((np.arange(300)[None, :] * 3 + np.arange(200)[:, None]) % 256).astype(np.uint8)
    img = np.dstack([rgb, alpha])[:, :, :samples]
    d = Ifd()
    common(d, 300, 200, 5, samples=samples)
    d.set(T_PLANAR, SHORT, [2])
    if samples == 4:
        d.set(338, SHORT, [2])
    d.set(T_TILE_W, SHORT, [128])
    d.set(T_TILE_L, SHORT, [128])
    blocks = []
    for s in range(samples):
        for t in cut_tiles(img[:, :, s:s + 1], 128, 128):
            blocks.append(lzw_encode((predict(t) if predictor else t).tobytes()))
    d.set(T_TILE_OFFSETS, LONG, Blobs(blocks, T_TILE_COUNTS))
    if predictor:
        d.set(T_PREDICTOR, SHORT, [2])
    t = TiffWriter()
    t.add(d)
    return t.write(), dict(flavour=0, levels=[(300, 200)], tile=(128, 128))


def lzw_cut(what):
    """An LZW slide whose stored bytes of one image are cut to half: tile 4 of the level
    (what "tile"), or the third strip of the label (what "label")."""
    if what == "label":
        t = TiffWriter()
        lv = pyramid(600, 400, 2)
        t.add(raw_tiled(lv[0], 5, 128, 128, desc=APERIO_DESC, predictor=True))
        t.add(raw_tiled(lv[1], 5, 128, 128, desc="Aperio Image Library v11.2.1\r\n300x200",
                        predictor=True))
        label = t.add(lzw_stripped(source_image(120, 80, 3), desc="Aperio Image Library "
                                   "v11.2.1\r\nlabel 120x80", subfile=1))
        strips = label.entries[T_STRIP_OFFSETS][1].blocks
        strips[2] = strips[2][:len(strips[2]) // 2]
        return t.write(), dict(flavour=0, levels=sizes(lv), tile=(128, 128), mag=20,
                               mpp=0.499)
    img = source_image(300, 200, 12)
    d = raw_tiled(img, 5, 128, 128, predictor=True)
    tiles = d.entries[T_TILE_OFFSETS][1].blocks
    tiles[4] = tiles[4][:len(tiles[4]) // 2]
    t = TiffWriter()
    t.add(d)
    return t.write(), dict(flavour=0, levels=[(300, 200)], tile=(128, 128))


def raw_slide():
    img = source_image(200, 150, 8)
    t = TiffWriter()
    t.add(raw_tiled(img, 1, 64, 64))
    return t.write(), dict(flavour=0, levels=[(200, 150)], tile=(64, 64))


def png_tiles(lvx_layout=False):
    """PNG tiles, in a plain TIFF or laid out as one of our own PNG pyramids."""
    lv = pyramid(300, 200, 2, seed=9)
    t = TiffWriter(big=lvx_layout, dirs_first=lvx_layout)
    for img in lv:
        t.add(raw_tiled(img, 34933, 128, 128, big=lvx_layout))
    return t.write(), dict(flavour=4 if lvx_layout else 0, levels=sizes(lv), tile=(128, 128))


def other_compression():
    """Tiles of a compression that is copied only, never decoded."""
    img = source_image(128, 128, 1)
    t = TiffWriter()
    d = t.add(raw_tiled(img, 1, 64, 64))
    d.set(T_COMPRESSION, SHORT, [34934])
    return t.write(), dict(flavour=0, levels=[(128, 128)], tile=(64, 64))


def aperio_j2k():
    lv = pyramid(512, 384, 2)
    t = TiffWriter()
    t.add(raw_tiled(lv[0], 33005, 256, 256, desc="Aperio Image Library v12.0.15\r\n"
                    "512x384 (256x256) J2K/KDU Q=30|AppMag = 40|MPP = 0.2525"))
    t.add(raw_tiled(lv[1], 33005, 256, 256, desc="Aperio Image Library v12.0.15\r\n"
                    "256x192 (256x256) J2K/KDU Q=30"))
    return t.write(), dict(flavour=2, levels=sizes(lv), tile=(256, 256), mag=40, mpp=0.2525)


def leica_xml(images, collection):
    """images: list of (objective, view size nm, dimensions [(ifd, r, z, w, h)]);
    collection: the scanned area in nanometres."""
    parts = ['<?xml version="1.0" encoding="utf-8"?>',
             '<scn xmlns="%s">' % LEICA_NS,
             '<collection name="fixture" uuid="fixture-uuid" sizeX="%d" sizeY="%d">'
             % collection, '<barcode>fixture</barcode>']
    for n, (objective, view, dims) in enumerate(images):
        parts.append('<image name="image %d" uuid="image-%d">' % (n, n))
        parts.append('<creationDate>2012-01-01T00:00:00.00Z</creationDate>')
        parts.append('<device model="Leica SCN400;Leica SCN" version="1.5"/>')
        parts.append('<pixels sizeX="%d" sizeY="%d">' % (dims[0][3], dims[0][4]))
        for ifd, r, z, w, h in dims:
            zattr = ' z="%d"' % z if z is not None else ""
            parts.append('<dimension sizeX="%d" sizeY="%d" r="%d" ifd="%d"%s/>'
                         % (w, h, r, ifd, zattr))
        parts.append('</pixels>')
        parts.append('<view sizeX="%d" sizeY="%d" offsetX="0" offsetY="0" spacingZ="1"/>'
                     % (view[0], view[1]))
        parts.append('<scanSettings><objectiveSettings><objective>%s</objective>'
                     '</objectiveSettings><illuminationSettings><numericalAperture>0.5'
                     '</numericalAperture><illuminationSource>brightfield'
                     '</illuminationSource></illuminationSettings></scanSettings>'
                     % objective)
        parts.append('</image>')
    parts.append('</collection></scn>')
    return "".join(parts)


def leica(scans=1, planes=1, big=True, macro_width=None):
    """Macro image (objective 1.25) first, then the scans; with planes > 1 each level is
    stored once per focal plane. macro_width: the width the macro's directory and the XML
    claim (its two tiles hold 300)."""
    t = TiffWriter(big=big)
    images = []
    macro = source_image(300, 100, 9)
    ifds = [(macro, None)]
    macro_dims = [(0, 0, None, macro_width or 300, 100)]
    # The macro image shows the whole collection, larger than any scan.
    images.append(("1.25", (640000, 480000), macro_dims))
    n = 1
    scan_levels = []
    for s in range(scans):
        lv = pyramid(640 - 128 * s, 480, 2, seed=s + 2)
        scan_levels.append(lv)
        dims = []
        for r, img in enumerate(lv):
            for z in range(planes):
                ifds.append((img, None))
                dims.append((n, r, z if planes > 1 else None, img.shape[1], img.shape[0]))
                n += 1
        # 0.5 micrometres per pixel.
        images.append(("20", (lv[0].shape[1] * 500, lv[0].shape[0] * 500), dims))
    desc = leica_xml(images, (640000, 480000))
    for i, (img, _) in enumerate(ifds):
        d = jpeg_tiled(img, 256, 256, tables=False, big=big)
        if i == 0:
            d.set(T_DESCRIPTION, ASCII, desc)
            if macro_width:
                d.set(T_WIDTH, LONG, [macro_width])
        t.add(d)
    facts = dict(flavour=1 if big else 0, levels=sizes(scan_levels[0]) if big else None,
                 tile=(256, 256), scans=scans, planes=planes, mag=20, mpp=0.5)
    if not big:
        facts["levels"] = [(640, 480), (320, 240), (300, 100)]
        facts.pop("mag")
        facts.pop("mpp")
        facts["scans"] = 1
        facts["planes"] = 1
    return t.write(), facts


ISCAN_XMP = ('<iScan BaseFocusPlane="0" Magnification="20" ScanRes="0.465" '
             'ScannerModel="iScan HT" UnitNumber="1"><AOI0 Left="0" Top="0" Right="1" '
             'Bottom="1"/></iScan>')


def iscan(root="iScan", make=None):
    lv = pyramid(640, 512, 3)
    t = TiffWriter()
    xmp = ISCAN_XMP.replace("iScan ", root + " ", 1).replace("</iScan>", "</%s>" % root)
    for n, img in enumerate(lv):
        d = t.add(jpeg_tiled(img, 256, 256, desc="level=%d mag=%d quality=90"
                             % (n, 20 >> n)))
        if n == 0:
            d.set(T_XMP, BYTE, xmp.encode())
            if make:
                d.set(T_MAKE, ASCII, make)
    t.add(jpeg_stripped(source_image(160, 120, 4), desc="Label Image"))
    t.add(jpeg_stripped(source_image(128, 100, 6), desc="Thumbnail"))
    if make:
        return t.write(), dict(flavour=6, levels=sizes(lv), tile=(256, 256), mag=20)
    if root != "iScan":
        return t.write(), dict(flavour=0, levels=sizes(lv), tile=(256, 256))
    return t.write(), dict(flavour=3, levels=sizes(lv), tile=(256, 256), mag=20, mpp=0.465)


def lvx(gap=0, tables=False, forbidden=False):
    lv = pyramid(700, 500, 3)
    t = TiffWriter(big=True, dirs_first=True, gap=gap)
    for img in lv:
        d = t.add(jpeg_tiled(img, 256, 256, tables=tables, big=True))
        d.entries.pop(T_YCBCR_SUB)
        d.set(T_PHOTOMETRIC, SHORT, [6])
        if forbidden:
            d.set(T_SUBFILE, LONG, [1])
    flavour = 0 if (gap or tables or forbidden) else 4
    return t.write(), dict(flavour=flavour, levels=sizes(lv), tile=(256, 256))


PHILIPS_XML = ('<?xml version="1.0" encoding="UTF-8" ?><DataObject ObjectType="DPUfsImport">'
               '<Attribute Name="DICOM_MANUFACTURER" Group="0x0008" Element="0x0070" '
               'PMSVR="IString">PHILIPS</Attribute>'
               '<Attribute Name="PIM_DP_UFS_BARCODE" Group="0x301D" Element="0x1002" '
               'PMSVR="IString">fixture</Attribute>'
               '<Attribute Name="PIM_DP_SCANNED_IMAGES" Group="0x301D" Element="0x1003" '
               'PMSVR="IDataObjectArray"><Array><DataObject ObjectType="DPScannedImage">'
               '<Attribute Name="PIM_DP_IMAGE_TYPE" Group="0x301D" Element="0x1004" '
               'PMSVR="IString">WSI</Attribute>'
               '<Attribute Name="PIIM_PIXEL_DATA_REPRESENTATION_SEQUENCE" Group="0x1001" '
               'Element="0x8B01" PMSVR="IDataObjectArray"><Array>%s</Array></Attribute>'
               '</DataObject></Array></Attribute></DataObject>')


def philips_representation(n, mpp):
    return ('<DataObject ObjectType="PixelDataRepresentation">'
            '<Attribute Name="DICOM_PIXEL_SPACING" Group="0x0028" Element="0x0030" '
            'PMSVR="IDoubleArray">&quot;%f&quot; &quot;%f&quot;</Attribute>'
            '<Attribute Name="PIIM_PIXEL_DATA_REPRESENTATION_NUMBER" Group="0x101D" '
            'Element="0x8B01" PMSVR="IUInt16">%d</Attribute></DataObject>'
            % (mpp / 1000, mpp / 1000, n))


def philips(bad_xml=False, make=None):
    lv = pyramid(1024, 768, 3)
    t = TiffWriter()
    xml = PHILIPS_XML % "".join(philips_representation(n, 0.25 * (1 << n)) for n in range(3))
    desc = xml if not bad_xml else xml.replace("</DataObject>", "<DataObject>")
    for n, img in enumerate(lv):
        # Stored levels are padded to whole tiles, as the scanner writes them.
        h, w = img.shape[:2]
        pw, ph = -(-w // 256) * 256, -(-h // 256) * 256
        padded = np.pad(img, ((0, ph - h), (0, pw - w), (0, 0)), mode="edge")
        text = desc if n == 0 else "level=%d mag=%d quality=80" % (n, 40 >> n)
        d = t.add(jpeg_tiled(padded, 256, 256, desc=text))
        if n:
            d.set(T_SUBFILE, LONG, [1])
        if n == 0:
            d.set(T_SOFTWARE, ASCII, "Philips DP v1.0")
            if make:
                d.set(T_MAKE, ASCII, make)
                d.set(T_XMP, BYTE, b"<x/>")
    t.add(jpeg_stripped(source_image(160, 120, 4), desc="Label"))
    t.add(jpeg_stripped(source_image(300, 100, 6), desc="Macro"))
    if make:
        return t.write(), dict(flavour=6, levels=[(512, 512), (256, 256)], tile=(256, 256),
                               mag=20)
    if bad_xml:
        return t.write(), dict(flavour=0, levels=[(1024, 768), (512, 512), (256, 256)],
                               tile=(256, 256))
    return t.write(), dict(flavour=7, levels=[(1024, 768), (512, 384), (256, 192)],
                           tile=(256, 256), mag=20)


def ventana():
    lv = pyramid(640, 512, 2)
    t = TiffWriter()
    t.add(jpeg_stripped(source_image(160, 120, 4), desc="Label_Image"))
    for n, img in enumerate(lv):
        d = t.add(jpeg_tiled(img, 256, 256, desc="level=%d mag=%d quality=90"
                             % (n, 40 >> n)))
        if n == 0:
            d.set(T_XMP, BYTE, ISCAN_XMP.encode())
    t.ifds[0].set(T_MAKE, ASCII, "Ventana Medical Systems")
    t.ifds[0].set(T_XMP, BYTE, ISCAN_XMP.encode())
    t.add(jpeg_stripped(source_image(128, 100, 6), desc="Thumbnail"))
    return t.write(), dict(flavour=6, levels=sizes(lv), tile=(256, 256), mag=40)


def ndpi_level(img, restart, sample, z, n, short_strip=False):
    if short_strip:
        data = jpeg_bytes(img[:32, :32])
        offs = [0, 10]
    else:
        data = cjpeg_restart(img, restart, sample)
        offs = restart_offsets(data)
    h, w = img.shape[:2]
    d = Ifd()
    common(d, w, h, 7, photometric=6)
    d.set(T_YCBCR_SUB, SHORT, [int(sample[0]), int(sample[2])])
    d.set(T_MAKE, ASCII, "Hamamatsu")
    d.set(T_MODEL, ASCII, "C9600-12")
    d.set(T_SOFTWARE, ASCII, "NDP.scan 2.5.86")
    d.set(T_ROWS, LONG, [h])
    d.set(T_STRIP_OFFSETS, LONG, Blobs([data], T_STRIP_COUNTS))
    d.set(T_XRES, RATIONAL, [(20000 >> n, 1)])
    d.set(T_YRES, RATIONAL, [(20000 >> n, 1)])
    d.set(T_UNIT, SHORT, [3])
    d.set(65420, LONG, [1])
    d.set(65421, FLOAT, [20.0 / (1 << n)])
    d.set(65424, 9, [z * 1000])
    d.set(65426, LONG, offs)
    return d


def ndpi(levels, planes=1, sample="2x2", short_strip=False, tile=(128, 64)):
    """levels: (width, height, restart interval in MCUs) from the largest; every level is
    one JPEG strip with a restart marker every interval, and tag 65426 lists where each
    interval starts inside the strip."""
    t = TiffWriter()
    for z in range(planes):
        for n, (w, h, restart) in enumerate(levels):
            t.add(ndpi_level(source_image(w, h, 11 + z + n), restart, sample, z, n, short_strip))
    macro = Ifd()
    m = source_image(320, 120, 13)
    common(macro, 320, 120, 7, photometric=6)
    macro.set(T_ROWS, LONG, [120])
    macro.set(T_STRIP_OFFSETS, LONG, Blobs([jpeg_bytes(m)], T_STRIP_COUNTS))
    macro.set(65421, FLOAT, [-1.0])
    macro.set(65420, LONG, [1])
    t.add(macro)
    if short_strip:
        return t.write(), dict(flavour=0, levels=[], tile=(0, 0))
    return t.write(), dict(flavour=5, levels=[(w, h) for w, h, _ in levels], tile=tile,
                           planes=planes, mag=20, mpp=0.5)


# Segments of 128 x 16 (interval 8 at 4:2:0): tiles of 4 segments; the last tile row has 3;
# the smallest level's 48-pixel segments don't fit the 128-pixel tiles and are re-encoded.
NDPI_LEVELS = [(512, 360, 8), (256, 180, 8), (144, 90, 3)]


def rgb_ids012(ycbcr=False):
    """Tiled RGB JPEG whose components are named 0, 1, 2 without a JFIF or Adobe segment,
    in quarters of plain colours so that a colour read as YCbCr shows. ycbcr: the same
    tiles coded YCbCr 4:4:4 in a YCbCr file, so that a colour read as RGB shows."""
    img = np.zeros((256, 512, 3), np.uint8)
    img[:128, :256] = (220, 20, 20)
    img[:128, 256:] = (20, 200, 40)
    img[128:, :256] = (30, 40, 210)
    img[128:, 256:] = (230, 220, 60)
    t = TiffWriter()
    t.add(jpeg_tiled(img, 256, 256, ids012=not ycbcr, ycbcr_ids012=ycbcr, quality=95))
    return t.write(), dict(flavour=0, levels=[(512, 256)], tile=(256, 256))


def wide_samples(order, compression, samples):
    """16-bit grey (samples 1) or RGB (3) in 64 x 64 tiles over 100 x 80 pixels, stored in
    the byte order given, uncompressed or LZW with horizontal differencing (Predictor 2,
    on the samples' values)."""
    h, w = 80, 100
    y, x = np.mgrid[0:h, 0:w]
    planes = [(x * 613 + y * 1291 + 0x1234 + c * 9000) % 65536 for c in range(samples)]
    img = np.dstack(planes).astype(np.uint16)
    ifd = Ifd()
    common(ifd, w, h, compression, photometric=1 if samples == 1 else 2, samples=samples)
    ifd.set(T_BITS, SHORT, [16] * samples)
    ifd.set(T_TILE_W, SHORT, [64])
    ifd.set(T_TILE_L, SHORT, [64])
    blocks = []
    for t in cut_tiles(img, 64, 64):
        if compression == 5:
            d = t.astype(np.int32)
            d[:, 1:, :] = d[:, 1:, :] - d[:, :-1, :]
            t = (d & 0xFFFF).astype(np.uint16)
        data = t.astype(order + "u2").tobytes()
        blocks.append(lzw_encode(data) if compression == 5 else data)
    ifd.set(T_TILE_OFFSETS, LONG, Blobs(blocks, T_TILE_COUNTS))
    if compression == 5:
        ifd.set(T_PREDICTOR, SHORT, [2])
    t = TiffWriter(order=order)
    t.add(ifd)
    return t.write(), dict(flavour=0, levels=[(w, h)], tile=(64, 64))


def forged_frames(frame=(16000, 16000)):
    """Four 16 x 16 JPEG tiles whose frame headers each claim frame pixels."""
    t = TiffWriter()
    t.add(jpeg_tiled(source_image(32, 32, 2), 16, 16, frame=frame))
    return t.write(), dict(flavour=0, levels=[(32, 32)], tile=(16, 16))


def j2k_frames(size=16, claim=None):
    """Four 16 x 16 JPEG 2000 tiles whose codestreams are size x size pixels; with claim,
    whose image and tile size marker claims an image (and its one tile) of claim pixels."""
    ifd = Ifd()
    common(ifd, 32, 32, 33005)
    ifd.set(T_TILE_W, SHORT, [16])
    ifd.set(T_TILE_L, SHORT, [16])
    blocks = []
    for t in cut_tiles(source_image(32, 32, 2), 16, 16):
        data = bytearray(j2k_bytes(np.ascontiguousarray(t[:size, :size])))
        if claim:
            # Xsiz, Ysiz at 8, the tile size XTsiz, YTsiz at 24.
            data[8:16] = struct.pack(">II", *claim)
            data[24:32] = struct.pack(">II", *claim)
        blocks.append(bytes(data))
    ifd.set(T_TILE_OFFSETS, LONG, Blobs(blocks, T_TILE_COUNTS, LONG, LONG))
    t = TiffWriter()
    t.add(ifd)
    # JPEG 2000 tiles make any slide an Aperio one.
    return t.write(), dict(flavour=2, levels=[(32, 32)], tile=(16, 16))


def lying_tile_width(width, big=False):
    """A 1000 x 700 image in 256 x 256 JPEG tiles under a TileWidth of width."""
    d = jpeg_tiled(source_image(1000, 700, 4), big=big)
    d.set(T_TILE_W, SHORT, [width])
    t = TiffWriter(big=big)
    t.add(d)
    return t.write(), dict(flavour=0, levels=[(1000, 700)], tile=(width, 256))


def unreadable_level(make, directory, tag, value):
    """A slide of the maker with one entry of one level's directory forged (the level's size,
    tile size or compression), so that the level it declares can't be read: the file is
    refused, not read with the next level in that one's place."""
    def forged():
        data, _ = make()
        return set_tag(data, directory, tag, value), dict(flavour=0, levels=[], tile=(0, 0))
    return forged


def lzw_label(make):
    """The file make() writes, its first directory's Compression saying LZW (5) while its
    tiles stay JPEG."""
    return set_tag(make()[0], 0, T_COMPRESSION, 5)


def small_trestle():
    """A MedScan file of 2 x 2 JPEG tiles of 128 pixels overlapping by 8."""
    data, facts, _ = trestle((2, 2), (128, 128), (8, 8))
    return data, facts


# Files whose directory lies about their tiles' data, written to OUTDIR/forged/ (no
# manifest: no reader must take them for what they claim).
FORGED = {
    "iscan_lzw_label.tif": lambda: lzw_label(iscan),
    "aperio_bigtiff_be_lzw_label.tif": lambda: lzw_label(lambda: aperio(big=True, order=">")),
    "trestle_lzw_label.tif": lambda: lzw_label(small_trestle),
}


FIXTURES = {
    "aperio.svs": aperio,
    "aperio_bigtiff.tif": lambda: aperio(big=True),
    "aperio_bigtiff_be.tif": lambda: aperio(big=True, order=">"),
    "aperio_be.tif": lambda: aperio(order=">"),
    "aperio_smallest_first.tif": aperio_smallest_first,
    "lzw_predictor.tif": lzw_slide,
    "uncompressed.tif": raw_slide,
    "lzw_rgba.tif": lzw_rgba,
    "lzw_planes.svs": lzw_planes,
    "lzw_planes_rgba.svs": lambda: lzw_planes(samples=4, predictor=False),
    "lzw_cut_tile.svs": lambda: lzw_cut("tile"),
    "lzw_cut_label.svs": lambda: lzw_cut("label"),
    "aperio_j2k.svs": aperio_j2k,
    "png_tiles.tif": png_tiles,
    "other_compression.tif": other_compression,
    "lvx_png.lvx": lambda: png_tiles(lvx_layout=True),
    "leica.scn": leica,
    "leica_two_scans.scn": lambda: leica(scans=2),
    "leica_two_planes.scn": lambda: leica(planes=2),
    "leica_classic.tif": lambda: leica(big=False),
    "iscan.bif": iscan,
    "iscan_wrong_root.tif": lambda: iscan(root="iScanX"),
    "ventana.tif": ventana,
    "lvx.lvx": lvx,
    "lvx_gap.tif": lambda: lvx(gap=8),
    "lvx_tables.tif": lambda: lvx(tables=True),
    "lvx_subfile.tif": lambda: lvx(forbidden=True),
    "philips.tiff": philips,
    "philips_bad_xml.tiff": lambda: philips(bad_xml=True),
    "philips_and_ventana.tiff": lambda: philips(make="Ventana"),
    "ndpi.ndpi": lambda: ndpi(NDPI_LEVELS),
    "ndpi_two_planes.ndpi": lambda: ndpi(NDPI_LEVELS[:2], planes=2),
    # 192-pixel tiles over 64-pixel segments: 12 segments a tile.
    "ndpi_twelve.ndpi": lambda: ndpi([(384, 128, 12), (192, 64, 4)], tile=(192, 64)),
    "ndpi_422.ndpi": lambda: ndpi([(256, 136, 8)], sample="2x1", tile=(128, 64)),
    "ndpi_444.ndpi": lambda: ndpi([(256, 136, 8)], sample="1x1", tile=(64, 64)),
    "ndpi_short_strip.ndpi": lambda: ndpi(NDPI_LEVELS, short_strip=True),
    # Unusual or hostile files of every reader that reads slides.
    "rgb_ids012.svs": rgb_ids012,
    "ycbcr_ids012.svs": lambda: rgb_ids012(ycbcr=True),
    "grey16_le.tif": lambda: wide_samples("<", 1, 1),
    "grey16_be.tif": lambda: wide_samples(">", 1, 1),
    "grey16_lzw_le.tif": lambda: wide_samples("<", 5, 1),
    "grey16_lzw_be.tif": lambda: wide_samples(">", 5, 1),
    "rgb48_lzw_le.tif": lambda: wide_samples("<", 5, 3),
    "rgb48_lzw_be.tif": lambda: wide_samples(">", 5, 3),
    "forged_frames.tif": forged_frames,
    "shrunk_frames.tif": lambda: forged_frames(frame=(8, 8)),
    "lying_tile_width.svs": lambda: lying_tile_width(65535),
    "j2k_forged_frames.tif": lambda: j2k_frames(claim=(16000, 16000)),
    "j2k_shrunk_frames.tif": lambda: j2k_frames(size=8),
    "aperio_forged_label.svs": lambda: aperio(label_width=1048696),
    "leica_forged_macro.scn": lambda: leica(macro_width=1048696),
    # A level each file declares but that can't be read (its directory named in brackets):
    # the base level's size (Ventana [1], Aperio JPEG 2000 and Aperio [0]), its compression
    # (NDPI [0]), the smallest level's size and a level's tile size (LVX [2], [1]).
    "unreadable_ventana_width0.tif": unreadable_level(ventana, 1, T_WIDTH, 0),
    "unreadable_j2k_width_max.svs": unreadable_level(aperio_j2k, 0, T_WIDTH, 0xFFFFFFFF),
    "unreadable_aperio_width1.svs": unreadable_level(aperio, 0, T_WIDTH, 1),
    "unreadable_ndpi_lzw.ndpi": unreadable_level(lambda: ndpi(NDPI_LEVELS), 0, T_COMPRESSION, 5),
    "unreadable_ndpi_j2k.ndpi": unreadable_level(lambda: ndpi(NDPI_LEVELS), 0, T_COMPRESSION,
                                                 33005),
    "unreadable_lvx_last_width.lvx": unreadable_level(lvx, 2, T_WIDTH, -256),
    "unreadable_lvx_tile_width0.lvx": unreadable_level(lvx, 1, T_TILE_W, 0),
}


# ---------------------------------------------------------------------------------------
# Overlapping-tile (Trestle) files: every tile repeats the first columns and rows of its
# right and bottom neighbours. The stitched image is the source image itself: tile (c, r)
# is the source region at (c x kept width, r x kept rows), tile-sized, padded by its edge.

def trestle(tiles, tile, overlaps, desc=None, software="MedScan", subsampling=2,
            quality=90, image=None, photometric=6, sub_tag=None, tables_soi=True,
            compression=7, big=False, order="<", seed=4, expect=True, declared=None):
    """tiles: (across, down); image: the ImageWidth and ImageLength written (default whole
    tiles); overlaps: (x, y) kept out of every tile; desc defaults to the scanner's form
    of the overlaps. declared: an ImageWidth and ImageLength written instead, whose tile
    grid the stored tiles do not cover (nothing is expected of such a file). Returns the
    file, its facts and the expected stitched pixels (each tile decoded by PIL, its kept
    region pasted), or None for a file a reader refuses."""
    tw, th = tile
    ox, oy = overlaps
    across, down = tiles
    w, h = image or (across * tw, down * th)
    if declared:
        expect = False
    out_w, out_h = w - across * ox, h - down * oy
    kw, kr = tw - ox, th - oy
    src = source_image(max(out_w, 1), max(out_h, 1), seed)
    expected = np.zeros((max(out_h, 0), max(out_w, 0), 3) if expect else (0, 0, 3), np.uint8)
    blocks = []
    table_stream = None
    for r in range(down):
        for c in range(across):
            t = src[r * kr:r * kr + th, c * kw:c * kw + tw]
            if t.size == 0:
                t = np.zeros((1, 1, 3), np.uint8)
            t = np.pad(t, ((0, th - t.shape[0]), (0, tw - t.shape[1]), (0, 0)), mode="edge")
            if compression == 5:
                blocks.append(lzw_encode(t.tobytes()))
                continue
            data = jpeg_bytes(t, quality, subsampling)
            x0, y0 = c * kw, r * kr
            cw, ch = min(kw, out_w - x0), min(kr, out_h - y0)
            if expect and cw > 0 and ch > 0:
                dec = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
                expected[y0:y0 + ch, x0:x0 + cw] = dec[:ch, :cw]
            table_stream, data = split_tables(data)
            blocks.append(data)
    ifd = Ifd()
    if declared:
        w, h = declared
        across, down = -(-w // tw), -(-h // th)
        out_w, out_h = w - across * ox, h - down * oy
    common(ifd, w, h, compression, photometric=photometric)
    if compression == 7 and photometric == 6:
        ifd.set(T_YCBCR_SUB, SHORT, sub_tag or ([2, 2] if subsampling == 2 else [1, 1]))
    ifd.set(T_TILE_W, SHORT, [tw])
    ifd.set(T_TILE_L, SHORT, [th])
    offtype = LONG8 if big else LONG
    ifd.set(T_TILE_OFFSETS, offtype, Blobs(blocks, T_TILE_COUNTS, offtype, offtype))
    if table_stream is not None:
        if not tables_soi:
            table_stream = table_stream[2:-2]
        ifd.set(T_JPEG_TABLES, UNDEFINED, table_stream)
    if desc is None:
        desc = "Trestle slide|OverlapsXY= %d %d ;|Objective=20" % overlaps
    if desc != "":
        ifd.set(T_DESCRIPTION, ASCII, desc)
    if software is not None:
        ifd.set(T_SOFTWARE, ASCII, software)
    t = TiffWriter(big=big, order=order)
    t.add(ifd)
    facts = dict(out=(out_w, out_h), tile=tile, grid=(across, down), overlap=overlaps,
                 planes=0, format=3 if photometric == 6 else 4, exact=0, seed=seed,
                 indexed=int(not declared))
    return t.write(), facts, expected


def trestle_planes(facts, subsampling):
    """Planes are offered when kept widths and rows are whole chroma blocks."""
    (tw, th), (ox, oy) = facts["tile"], facts["overlap"]
    f = 2 if subsampling == 2 else 1
    return int(facts["format"] == 3 and (tw - ox) % f == 0 and (th - oy) % f == 0)


def trestle_fixture(subsampling=2, planes=None, exact=False, **kw):
    def make():
        data, facts, expected = trestle(subsampling=subsampling, **kw)
        facts["planes"] = trestle_planes(facts, subsampling) if planes is None else planes
        facts["exact"] = int(exact)
        return data, facts, expected
    return make


def trestle_refused(**kw):
    def make():
        data, _, _ = trestle(**kw)
        return data, None, None
    return make


TRESTLE = {
    # The 4 x 3 grid of 512-pixel tiles with overlaps 32 and 16: 1920 x 1488, rows of 496.
    "t_444.tif": trestle_fixture(tiles=(4, 3), tile=(512, 512), overlaps=(32, 16),
                                 subsampling=0, quality=100, exact=True),
    "t_420.tif": trestle_fixture(tiles=(4, 3), tile=(512, 512), overlaps=(32, 16),
                                 software="mEdScAn Trestle"),
    # "OverlapsXY" with no numbers: the tiles are joined whole.
    "t_zero.tif": trestle_fixture(tiles=(3, 2), tile=(256, 256), overlaps=(0, 0),
                                  desc="Trestle|OverlapsXY", software=None),
    # Odd overlaps: kept sides that are not whole chroma blocks give RGB strips only.
    "t_odd.tif": trestle_fixture(tiles=(3, 2), tile=(256, 256), overlaps=(7, 5)),
    # Last column and row are parts of tiles: 868 x 572 in 4 x 3 tiles.
    "t_partial.tif": trestle_fixture(tiles=(4, 3), tile=(256, 256), overlaps=(16, 8),
                                     image=(868, 572)),
    # The last column's part is narrower than its overlap: it gives no pixels.
    "t_narrow.tif": trestle_fixture(tiles=(3, 2), tile=(256, 256), overlaps=(32, 16),
                                    image=(532, 300)),
    "t_bigtiff_be.tif": trestle_fixture(tiles=(3, 2), tile=(256, 256), overlaps=(32, 16),
                                        big=True, order=">", tables_soi=False),
    # Tag 530 says 4:4:4 but the tiles are 4:2:0: no planes.
    "t_sampling_mismatch.tif": trestle_fixture(tiles=(3, 2), tile=(256, 256),
                                               overlaps=(32, 16), sub_tag=[1, 1], planes=0),
    "t_rgb.tif": trestle_fixture(tiles=(3, 2), tile=(256, 256), overlaps=(32, 16),
                                 photometric=2, software="MEDSCAN"),
    # A height far beyond the stored tiles (2147483647 rows in 8388608 tile rows; the
    # offsets list 8 x 2 tiles): taken, but refused when its strips are begun.
    "f_height_beyond_tiles.tif": trestle_fixture(tiles=(8, 2), tile=(256, 256),
                                                 overlaps=(32, 16),
                                                 declared=(2048, 2147483647)),
    "r_other_scanner.tif": trestle_refused(tiles=(2, 2), tile=(128, 128), overlaps=(8, 8),
                                           software="Aperio Image Library"),
    "r_empty_software.tif": trestle_refused(tiles=(2, 2), tile=(128, 128), overlaps=(8, 8),
                                            software=""),
    "r_no_overlaps.tif": trestle_refused(tiles=(2, 2), tile=(128, 128), overlaps=(8, 8),
                                         desc="Trestle slide|Objective=20"),
    "r_no_description.tif": trestle_refused(tiles=(2, 2), tile=(128, 128), overlaps=(8, 8),
                                            desc=""),
    "r_lzw.tif": trestle_refused(tiles=(2, 2), tile=(128, 128), overlaps=(8, 8),
                                 compression=5),
    "r_overlap_whole_tile.tif": trestle_refused(tiles=(2, 2), tile=(128, 128),
                                                overlaps=(128, 8)),
    "r_overlap_overflow.tif": trestle_refused(tiles=(2, 2), tile=(128, 128), overlaps=(8, 8),
                                              desc="OverlapsXY= 99999999999999999999 8"),
}


def write_trestle(out):
    """OUT/trestle: the files, NAME.rgb (expected stitched pixels, rows top first) for each
    file a reader takes, and manifest.txt:
        name accept=0|1 [out=WxH tile=WxH grid=CxR overlap=X,Y planes=0|1 format=F
        exact=0|1 seed=S indexed=0|1]
    exact: the pixels must also be the source formula's within 2 (4:4:4 at quality 100).
    indexed=0: the tile offsets do not cover the declared grid, so no pixels are expected."""
    folder = os.path.join(out, "trestle")
    os.makedirs(folder, exist_ok=True)
    lines = []
    for name, make in TRESTLE.items():
        data, facts, expected = make()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        if facts is None:
            lines.append("%s accept=0" % name)
            continue
        if facts["indexed"]:
            with open(os.path.join(folder, name[:-4] + ".rgb"), "wb") as f:
                f.write(expected.tobytes())
        lines.append("%s accept=1 out=%dx%d tile=%dx%d grid=%dx%d overlap=%d,%d planes=%d "
                     "format=%d exact=%d seed=%d indexed=%d"
                     % ((name,) + facts["out"] + facts["tile"] + facts["grid"] +
                        facts["overlap"] + (facts["planes"], facts["format"],
                                            facts["exact"], facts["seed"], facts["indexed"])))
    with open(os.path.join(folder, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def manifest_line(name, facts):
    parts = [name, "flavour=%d" % facts["flavour"]]
    if facts.get("levels") is not None:
        parts.append("levels=" + ",".join("%dx%d" % s for s in facts["levels"]))
    parts.append("tile=%dx%d" % facts["tile"])
    for key in ("scans", "planes", "mag"):
        if key in facts:
            parts.append("%s=%d" % (key, facts[key]))
    if "mpp" in facts:
        parts.append("mpp=%g" % facts["mpp"])
    return " ".join(parts)


def large_aperio(path, size):
    w, h = (int(v) for v in size.split("x"))
    t = TiffWriter(big=True)
    img = source_image(w, h, 1)
    first = True
    while True:
        t.add(jpeg_tiled(img, desc=APERIO_DESC if first else "level", big=True))
        first = False
        if img.shape[1] <= 1024:
            break
        img = halve(img)
    with open(path, "wb") as f:
        f.write(t.write())


def main():
    if sys.argv[1] == "--large":
        large_aperio(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "--own-tables":
        w, h = (int(v) for v in sys.argv[3].split("x"))
        t = TiffWriter()
        t.add(jpeg_tiled(source_image(w, h, 1), tables=False))
        with open(sys.argv[2], "wb") as f:
            f.write(t.write())
        return
    if sys.argv[1] == "--large-trestle":
        across, down = (int(v) for v in sys.argv[3].split("x"))
        data, _, _ = trestle((across, down), (512, 512), (32, 16), expect=False)
        with open(sys.argv[2], "wb") as f:
            f.write(data)
        return
    out = sys.argv[1]
    only = sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    lines = []
    for name, make in FIXTURES.items():
        if only and name not in only:
            continue
        data, facts = make()
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        lines.append(manifest_line(name, facts))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if not only:
        write_trestle(out)
        forged = os.path.join(out, "forged")
        os.makedirs(forged, exist_ok=True)
        for name, make in FORGED.items():
            with open(os.path.join(forged, name), "wb") as f:
                f.write(make())


if __name__ == "__main__":
    main()
