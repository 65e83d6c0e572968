#!/usr/bin/python3
"""Writes a small seed corpus of TIFF and BigTIFF files for the directory fuzz target.

Usage: /usr/bin/python3 tools/make_tiff_seeds.py OUTDIR
"""
import os
import sys

import numpy
import tifffile


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rgb = numpy.fromfunction(lambda y, x, c: (x * 7 + y * 3 + c * 50) % 256,
                             (40, 48, 3), dtype=numpy.uint8)
    grey = rgb[:, :, 0].copy()
    variants = {
        "classic_le_tiled": (dict(), [(rgb, dict(tile=(16, 16)))]),
        "classic_be_strips": (dict(byteorder=">"), [(rgb, dict(rowsperstrip=8))]),
        "bigtiff_le_pages": (dict(bigtiff=True), [(rgb, dict(tile=(16, 16))),
                                                 (grey, dict(tile=(16, 16)))]),
        "bigtiff_be_grey": (dict(bigtiff=True, byteorder=">"),
                            [(grey, dict(description="level=1 mag=20"))]),
        "classic_resolution": (dict(), [(grey, dict(resolution=(20.0, 0.5)))]),
    }
    for name, (opts, pages) in variants.items():
        with tifffile.TiffWriter(os.path.join(out, name + ".tif"), **opts) as tif:
            for data, page in pages:
                tif.write(data, photometric="rgb" if data.ndim == 3 else "minisblack", **page)


if __name__ == "__main__":
    main()
