#!/usr/bin/python3
"""Writes a small seed corpus of JPEG streams for the JPEG fuzz targets (the marker walk,
the reader, the shared Huffman decoding).

Besides whole streams it writes shared tables cut inside their first segment, a stream
whose luma is sampled 4 x 1 (cjpeg), an arithmetic-coded frame whose DC values run past
what 8-bit samples give, and a damaged one: a byte of the scan data set to 0x7F where
that makes a code no Huffman table holds and nothing else, the scan still ending where it
should. djpeg (libjpeg's own tool) picks the byte: the first from the middle of the data on
where the only damage it reports is the bad code.

Usage: /usr/bin/python3 tools/make_jpeg_seeds.py OUTDIR
"""
import io
import os
import random
import subprocess
import sys

from PIL import Image


# A 4136 x 24 arithmetic-coded 4:2:0 frame that decodes, whose DC values go far past what
# 8-bit samples give: padded on its coefficients it would code DC differences no decoder
# reads back.
ARITHMETIC_DC_PAST_8_BITS = (
    "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c"
    "140d0c0b0b0c1912130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27"
    "393d38323c2e333432ffdb0043010909090c0b0c180d0d1832211c21323232323232323232323232"
    "3232323030303030303030303030303030303133363931383838383930303635303435323736ffc9"
    "0011080018102803012200021101031101ffcc000a0010100501101105ffda000c03010002110311"
    "003f00ff00cf1e9afcf3927a31771761c890c98382aaa35d31ebfee6c7443b4c29208eee01d7bdb7"
    "a8479b9fcfb4dacc812a48bf22394453e1fd95785aebed6cfbb78907922bfe912a6279cc4a1d7037"
    "b688539246b385769d5942c3b2cc8b41c85e70dd6ede8c4af3e6eb220f47c0ffd9")


def photo(width, height):
    """A small photo-like baseline JPEG: ramps with noise, 4:2:0, quality 85."""
    rnd = random.Random(1)
    img = Image.new("RGB", (width, height))
    img.putdata([(min(255, max(0, x * 255 // width + rnd.randint(-20, 20))),
                  min(255, max(0, y * 255 // height + rnd.randint(-20, 20))),
                  ((x // 5 + y // 3) * 23) % 256)
                 for y in range(height) for x in range(width)])
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=85, subsampling=2)
    return buf.getvalue()


def with_bad_huffman_code(data):
    """The stream with one scan byte set to 0x7F where djpeg warns of a bad Huffman code
    and of nothing else; None when no byte does."""
    sos = data.index(b"\xff\xda")
    first = sos + 2 + (data[sos + 2] << 8 | data[sos + 3])
    end = data.rindex(b"\xff\xd9")
    for at in range((first + end) // 2, end - 1):
        # A code no table holds starts with a long run of ones: 0x7F brings seven, the
        # next byte the rest.
        if data[at - 1] == 0xFF or data[at] in (0xFF, 0x7F) or data[at + 1] < 0xC0:
            continue
        damaged = bytearray(data)
        damaged[at] = 0x7F
        # Traced, djpeg prints every warning, not only the first; it ends with 2 after one.
        run = subprocess.run(["djpeg", "-verbose", "-verbose", "-verbose", "-outfile",
                              os.devnull], input=bytes(damaged), capture_output=True,
                             check=False)
        lines = run.stderr.decode(errors="replace").splitlines()
        damage = [line for line in lines
                  if "Corrupt JPEG data" in line or "Premature end" in line]
        if run.returncode in (0, 2) and damage == ["Corrupt JPEG data: bad Huffman code"]:
            return bytes(damaged)
    return None


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rgb = Image.new("RGB", (40, 24))
    rgb.putdata([((x * 6) % 256, (y * 10) % 256, ((x + y) * 4) % 256)
                 for y in range(24) for x in range(40)])
    variants = {
        "q75_420": (rgb, dict(quality=75, subsampling=2)),
        "q20_422": (rgb, dict(quality=20, subsampling=1)),
        "q95_444": (rgb, dict(quality=95, subsampling=0)),
        "optimised": (rgb, dict(quality=60, optimize=True)),
        "progressive": (rgb, dict(quality=60, progressive=True)),
        "dpi": (rgb, dict(quality=50, dpi=(300, 300))),
        "grey": (rgb.convert("L"), dict(quality=70)),
        "cmyk": (rgb.convert("CMYK"), dict(quality=70)),
    }
    for name, (img, opts) in variants.items():
        buf = io.BytesIO()
        img.save(buf, "JPEG", **opts)
        with open(os.path.join(out, name + ".jpg"), "wb") as f:
            f.write(buf.getvalue())
    whole = photo(64, 48)
    # SOI, then a quantisation table that runs past the 10 bytes kept.
    tables = whole[:2] + whole[whole.index(b"\xff\xdb"):]
    with open(os.path.join(out, "tables_cut.jpg"), "wb") as f:
        f.write(tables[:10])
    ppm = io.BytesIO()
    rgb.save(ppm, "PPM")
    wide = subprocess.run(["cjpeg", "-quality", "75", "-sample", "4x1,1x1,1x1"],
                          input=ppm.getvalue(), capture_output=True, check=True).stdout
    with open(os.path.join(out, "sampled_4x1.jpg"), "wb") as f:
        f.write(wide)
    bad = with_bad_huffman_code(whole)
    if bad is None:
        sys.exit("no byte of the photo makes a bad Huffman code alone")
    with open(os.path.join(out, "bad_huffman_code.jpg"), "wb") as f:
        f.write(bad)
    # Restart markers and arithmetic coding, which the copy check's walk reads or leaves
    # to the library, and a tile of each damage a copying run must refuse.
    for name, args in (("restarts", ["-restart", "1B"]), ("arithmetic", ["-arithmetic"])):
        data = subprocess.run(["cjpeg", "-quality", "75"] + args, input=ppm.getvalue(),
                              capture_output=True, check=True).stdout
        with open(os.path.join(out, name + ".jpg"), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "arithmetic_dc_past_8_bits.jpg"), "wb") as f:
        f.write(bytes.fromhex(ARITHMETIC_DC_PAST_8_BITS))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import damage_jpeg_tile
    # Tiles whose colour their markers leave to the reader: ids 0, 1, 2 alone, and an Adobe
    # transform the library has no meaning for with three components.
    for kind in ("no-scan-data", "half", "end-in-data", "stuffed-end", "sof2", "sof9", "dht3",
                 "sos0", "dri1", "sof-twice", "ids012", "adobe2"):
        with open(os.path.join(out, "tile_" + kind + ".jpg"), "wb") as f:
            f.write(damage_jpeg_tile.damage(whole, kind))


if __name__ == "__main__":
    main()
