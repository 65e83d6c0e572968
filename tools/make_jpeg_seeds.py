#!/usr/bin/python3
"""Writes a small seed corpus of JPEG streams for the JPEG fuzz targets (the marker walk,
the reader, the shared Huffman decoding).

Besides whole streams it writes shared tables cut inside their first segment, a stream
whose luma is sampled 4 x 1 (cjpeg), and a damaged one: a byte of the scan data set to 0x7F where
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
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import damage_jpeg_tile
    for kind in ("no-scan-data", "half", "end-in-data", "stuffed-end", "sof2", "sof9", "dht3",
                 "sos0", "dri1", "sof-twice"):
        with open(os.path.join(out, "tile_" + kind + ".jpg"), "wb") as f:
            f.write(damage_jpeg_tile.damage(whole, kind))


if __name__ == "__main__":
    main()
