#!/usr/bin/python3
"""Writes a pyramid folder of JPEG tiles whose smaller levels are the larger halved rounding
up (a 2100 x 1500 image gives 1050 x 750, 525 x 375, 263 x 188 and 132 x 94), as some other
tilers make them; our writer halves rounding down. Edge tiles are stored at their own size.
A side just past a power of two times the tile size (513 x 257, 2049 x 1025 in tiles of 256)
gets one level more than halving down gives (513 x 257, 257 x 129, 129 x 65), numbered as
such: its full resolution one folder number higher and its tile count larger.

Usage: /usr/bin/python3 tools/make_halved_up_folder.py IMAGE FOLDER [TILE] [QUALITY]
"""
import math
import os
import sys

from PIL import Image


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    image = Image.open(sys.argv[1]).convert("RGB")
    folder = sys.argv[2]
    tile = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    quality = int(sys.argv[4]) if len(sys.argv) > 4 else 85
    levels = [image]
    while levels[-1].width > tile or levels[-1].height > tile:
        w, h = levels[-1].size
        levels.append(levels[-1].resize(((w + 1) // 2, (h + 1) // 2), Image.LANCZOS))
    levels.reverse()  # the single-tile level first, as the folder numbers them
    count = 0
    for z, level in enumerate(levels):
        for y in range(math.ceil(level.height / tile)):
            for x in range(math.ceil(level.width / tile)):
                group = os.path.join(folder, "TileGroup%d" % (count // 256))
                os.makedirs(group, exist_ok=True)
                box = (x * tile, y * tile, min(level.width, (x + 1) * tile),
                       min(level.height, (y + 1) * tile))
                level.crop(box).save(os.path.join(group, "%d-%d-%d.jpg" % (z, x, y)),
                                     quality=quality)
                count += 1
    with open(os.path.join(folder, "ImageProperties.xml"), "w") as f:
        f.write('<IMAGE_PROPERTIES WIDTH="%d" HEIGHT="%d" NUMTILES="%d" NUMIMAGES="1" '
                'VERSION="1.8" TILESIZE="%d" />' % (image.width, image.height, count, tile))


main()
