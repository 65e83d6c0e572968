#!/usr/bin/python3
"""Reads an LVX file (or any tiled TIFF) with OpenSlide as a slide viewer does, and compares
its full resolution with the picture it was made from.

Usage: /usr/bin/python3 tools/check_lvx_openslide.py FILE.lvx REFERENCE_IMAGE [MIN_PSNR]

The whole of level 0 is read with read_region and its RGB compared with REFERENCE_IMAGE
(anything PIL reads, of the same size): the PSNR over the image, over the last tile column
and over the last tile row, each at least MIN_PSNR dB (30 by default). OpenSlide's levels
must have the sizes of the file's directories, in order. OpenSlide takes a directory after
the first as a level only when its NewSubfileType says reduced resolution, which LVX
directories do not, so every level is also read whole from a copy (in a temporary folder)
whose later directories say so: that copy must show every directory as a level.

Prints one line. Exits 0 when all holds, 1 with the reason when OpenSlide refuses the file,
a level, or the PSNR is below the bound, 2 on a usage error.
"""
import math
import os
import struct
import sys
import tempfile

import numpy as np
import openslide
from PIL import Image


def directories(data):
    """Each directory of the TIFF or BigTIFF file as (entry offsets by tag, values by tag) for
    the tags read here; raises ValueError on a file that is not one."""
    if data[:2] not in (b"II", b"MM"):
        raise ValueError("not a TIFF file")
    order = "<" if data[:2] == b"II" else ">"
    version = struct.unpack(order + "H", data[2:4])[0]
    if version not in (42, 43):
        raise ValueError("not a TIFF file (version %d)" % version)
    big = version == 43
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 16: 8}
    codes = {1: "B", 3: "H", 4: "I", 16: "Q"}
    ifd = struct.unpack(order + ("Q" if big else "I"), data[8:16] if big else data[4:8])[0]
    found, seen = [], set()
    while ifd:
        if ifd in seen or len(seen) > 64 or ifd + (8 if big else 2) > len(data):
            raise ValueError("its directory chain is broken at offset %d" % ifd)
        seen.add(ifd)
        count = struct.unpack(order + ("Q" if big else "H"),
                              data[ifd:ifd + (8 if big else 2)])[0]
        first = ifd + (8 if big else 2)
        width = 20 if big else 12
        if count > 4096 or first + count * width + (8 if big else 4) > len(data):
            raise ValueError("directory at offset %d runs past the file" % ifd)
        entries, values = {}, {}
        for i in range(count):
            e = first + i * width
            tag, typ = struct.unpack(order + "HH", data[e:e + 4])
            n = struct.unpack(order + ("Q" if big else "I"), data[e + 4:e + (12 if big else 8)])[0]
            entries[tag] = (e, typ)
            if tag in (254, 256, 257, 322, 323) and typ in codes and n == 1:
                field = data[e + (12 if big else 8):e + (20 if big else 12)]
                values[tag] = struct.unpack(order + codes[typ], field[:sizes[typ]])[0]
        found.append((entries, values))
        at = first + count * width
        ifd = struct.unpack(order + ("Q" if big else "I"), data[at:at + (8 if big else 4)])[0]
    return found, order, big


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def read_level(slide, level):
    """The whole level as RGB, or raises OpenSlideError."""
    region = slide.read_region((0, 0), level, slide.level_dimensions[level])
    return np.asarray(region.convert("RGB"))


def with_reduced_subfiles(data, dirs, order, big):
    """A copy of the file whose directories after the first say reduced resolution (254 = 1);
    None when one of them has no NewSubfileType entry to change."""
    copy = bytearray(data)
    for entries, _ in dirs[1:]:
        if 254 not in entries or entries[254][1] not in (3, 4):
            return None
        e, typ = entries[254]
        at = e + (12 if big else 8)
        struct.pack_into(order + ("H" if typ == 3 else "I"), copy, at, 1)
    return bytes(copy)


def check(path, reference, bound):
    """The line to print, and whether all holds."""
    name = os.path.basename(path)
    with open(path, "rb") as f:
        data = f.read()
    try:
        dirs, order, big = directories(data)
    except ValueError as e:
        return "FAIL %s: %s" % (name, e), False
    sizes = [(v.get(256), v.get(257)) for _, v in dirs]
    tile = (dirs[0][1].get(322), dirs[0][1].get(323)) if dirs else (None, None)
    if not dirs or None in tile or not tile[0] or not tile[1]:
        return "FAIL %s: its first directory is not tiled" % name, False
    try:
        slide = openslide.OpenSlide(path)
    except openslide.OpenSlideError as e:
        return "FAIL %s: OpenSlide refuses it: %s" % (name, e), False
    levels = list(slide.level_dimensions)
    if not levels or levels != sizes[:len(levels)]:
        return ("FAIL %s: OpenSlide's levels %s are not the directories' %s"
                % (name, levels, sizes)), False
    try:
        got = read_level(slide, 0)
    except openslide.OpenSlideError as e:
        return "FAIL %s: OpenSlide refuses level 0: %s" % (name, e), False
    want = np.asarray(Image.open(reference).convert("RGB"))
    if want.shape != got.shape:
        return ("FAIL %s: level 0 is %dx%d, the reference %dx%d"
                % (name, got.shape[1], got.shape[0], want.shape[1], want.shape[0])), False
    w, h = levels[0]
    x = (w - 1) // tile[0] * tile[0]
    y = (h - 1) // tile[1] * tile[1]
    whole, column, row = psnr(got, want), psnr(got[:, x:], want[:, x:]), psnr(got[y:], want[y:])
    line = "%s: OpenSlide %s, %d of %d levels; PSNR %.1f dB, last tile column %.1f dB, " \
           "last tile row %.1f dB" % (name, slide.properties.get("openslide.vendor"),
                                      len(levels), len(sizes), whole, column, row)
    slide.close()
    low = [what for what, value in (("the image", whole), ("the last tile column", column),
                                    ("the last tile row", row)) if value < bound]
    if low:
        return "FAIL %s (below %.1f dB: %s)" % (line, bound, ", ".join(low)), False
    # Every level, through the copy that OpenSlide takes all of.
    if len(sizes) > len(levels):
        copy = with_reduced_subfiles(data, dirs, order, big)
        if copy is None:
            return "FAIL %s: a directory has no NewSubfileType to mark it reduced" % line, False
        with tempfile.TemporaryDirectory() as scratch:
            reduced = os.path.join(scratch, "reduced.tif")
            with open(reduced, "wb") as f:
                f.write(copy)
            try:
                slide = openslide.OpenSlide(reduced)
                if list(slide.level_dimensions) != sizes:
                    return ("FAIL %s: OpenSlide's levels %s of the copy marked reduced are not "
                            "the directories' %s" % (line, list(slide.level_dimensions),
                                                     sizes)), False
                for level in range(1, len(sizes)):
                    try:
                        read_level(slide, level)
                    except openslide.OpenSlideError as e:
                        return ("FAIL %s: OpenSlide refuses level %d of the copy marked "
                                "reduced: %s" % (line, level, e)), False
                slide.close()
            except openslide.OpenSlideError as e:
                return "FAIL %s: OpenSlide refuses the copy marked reduced: %s" % (line, e), False
        line += "; every level read"
    return line, True


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    try:
        bound = float(sys.argv[3]) if len(sys.argv) == 4 else 30.0
    except ValueError:
        print("MIN_PSNR must be a number, not %s" % sys.argv[3], file=sys.stderr)
        sys.exit(2)
    line, ok = check(sys.argv[1], sys.argv[2], bound)
    print(line)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
