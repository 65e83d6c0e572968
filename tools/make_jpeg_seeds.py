#!/usr/bin/python3
"""Writes a small seed corpus of JPEG streams for the marker-walk fuzz target.

Usage: /usr/bin/python3 tools/make_jpeg_seeds.py OUTDIR
"""
import io
import os
import sys

from PIL import Image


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


if __name__ == "__main__":
    main()
