#!/usr/bin/python3
"""Writes a large photo-like baseline JPEG for conversion benchmarks: a mosaic of the
photographs that ship with scikit-image, each cell resized, flipped and shifted in
brightness, with noise over everything, saved at quality 85 with 4:2:0 chroma.

usage: make_photo_mosaic.py OUTPUT.jpg [SIZE]   (SIZE x SIZE pixels, default 20480)
"""
import sys

import numpy as np
from PIL import Image
from skimage import data

CELL = 640


def photos():
    names = ["astronaut", "coffee", "chelsea", "rocket", "hubble_deep_field", "immunohistochemistry",
             "retina", "colorwheel", "cat", "logo"]
    out = []
    for name in names:
        fn = getattr(data, name, None)
        if fn is None:
            continue
        try:
            img = np.asarray(fn())
        except Exception:  # a data file the package does not ship
            continue
        if img.ndim == 2:
            img = np.stack([img] * 3, axis=-1)
        img = img[..., :3].astype(np.uint8)
        out.append(Image.fromarray(img))
    if not out:
        sys.exit("no scikit-image photographs found")
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 20480
    rng = np.random.default_rng(1234)
    sources = photos()
    cells = [np.asarray(p.resize((CELL + 64, CELL + 64), Image.BICUBIC), dtype=np.int16)
             for p in sources]
    image = np.empty((size, size, 3), dtype=np.uint8)
    for y0 in range(0, size, CELL):
        for x0 in range(0, size, CELL):
            cell = cells[rng.integers(len(cells))]
            dx, dy = rng.integers(0, 64, size=2)
            patch = cell[dy:dy + CELL, dx:dx + CELL]
            if rng.integers(2):
                patch = patch[:, ::-1]
            if rng.integers(2):
                patch = patch[::-1]
            h = min(CELL, size - y0)
            w = min(CELL, size - x0)
            noisy = patch[:h, :w] + rng.integers(-12, 13, size=(h, w, 3), dtype=np.int16)
            noisy += int(rng.integers(-20, 21))
            image[y0:y0 + h, x0:x0 + w] = np.clip(noisy, 0, 255).astype(np.uint8)
    Image.fromarray(image).save(sys.argv[1], "JPEG", quality=85, subsampling=2, optimize=False,
                                progressive=False)


if __name__ == "__main__":
    main()
