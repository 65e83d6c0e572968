#!/usr/bin/python3
"""Opens the slide fixtures with Debian's OpenSlide and compares its level sizes with the
ones our reader must report (the manifest of tools/make_slide_fixtures.py).

Usage: /usr/bin/python3 tools/check_slides_openslide.py FIXTURE_DIR

Prints one line per fixture and ends with 'N passed, N failed'. What OpenSlide does with
each file is stated below, so that a fixture that stops looking like its flavour shows.
"""
import os
import sys

import openslide

# same: OpenSlide opens it with exactly our levels. prefix: our levels come first, OpenSlide
# adds smaller ones of its own. canvas: OpenSlide opens it as that vendor but sizes levels
# by the whole scanned collection. single: read as a plain TIFF with only the first
# directory as a level. opened: opened as that vendor, levels not compared (our flavour
# differs). refused: OpenSlide does not open it.
EXPECTED = {
    "aperio.svs": ("same", "aperio"),
    "aperio_bigtiff.tif": ("same", "aperio"),
    "aperio_bigtiff_be.tif": ("same", "aperio"),
    "aperio_be.tif": ("refused", None),
    "aperio_smallest_first.tif": ("single", "generic-tiff"),
    "lzw_predictor.tif": ("same", "generic-tiff"),
    "uncompressed.tif": ("same", "generic-tiff"),
    "lzw_rgba.tif": ("same", "generic-tiff"),
    "aperio_j2k.svs": ("same", "aperio"),
    # libtiff has no PNG tile codec.
    "png_tiles.tif": ("refused", None),
    "lvx_png.lvx": ("refused", None),
    "other_compression.tif": ("refused", None),
    "leica.scn": ("canvas", "leica"),
    "leica_two_scans.scn": ("canvas", "leica"),
    "leica_two_planes.scn": ("canvas", "leica"),
    # OpenSlide takes a classic TIFF with the Leica XML for Leica; we need BigTIFF.
    "leica_classic.tif": ("opened", "leica"),
    "iscan.bif": ("refused", None),
    "iscan_wrong_root.tif": ("single", "generic-tiff"),
    "ventana.tif": ("refused", None),
    "lvx.lvx": ("single", "generic-tiff"),
    "lvx_gap.tif": ("single", "generic-tiff"),
    "lvx_tables.tif": ("single", "generic-tiff"),
    "lvx_subfile.tif": ("same", "generic-tiff"),
    "philips.tiff": ("same", "philips"),
    "philips_bad_xml.tiff": ("same", "generic-tiff"),
    # Our Ventana test comes first; OpenSlide has no Ventana-by-Make rule.
    "philips_and_ventana.tiff": ("opened", "philips"),
    "ndpi.ndpi": ("prefix", "hamamatsu"),
    "ndpi_two_planes.ndpi": ("prefix", "hamamatsu"),
    "ndpi_twelve.ndpi": ("prefix", "hamamatsu"),
    "ndpi_422.ndpi": ("prefix", "hamamatsu"),
    "ndpi_444.ndpi": ("prefix", "hamamatsu"),
    "ndpi_short_strip.ndpi": ("skip", None),
    "rgb_ids012.svs": ("same", "generic-tiff"),
    "ycbcr_ids012.svs": ("same", "generic-tiff"),
    "grey16_le.tif": ("same", "generic-tiff"),
    "grey16_be.tif": ("refused", None),
    "grey16_lzw_le.tif": ("same", "generic-tiff"),
    "grey16_lzw_be.tif": ("refused", None),
    "rgb48_lzw_le.tif": ("same", "generic-tiff"),
    "rgb48_lzw_be.tif": ("refused", None),
    # OpenSlide opens it; its tiles are what is forged.
    "forged_frames.tif": ("same", "generic-tiff"),
    "shrunk_frames.tif": ("same", "generic-tiff"),
    # JPEG 2000 tiles in a TIFF without a slide's description are not opened.
    "j2k_forged_frames.tif": ("refused", None),
    "j2k_shrunk_frames.tif": ("refused", None),
    # Its TileWidth is what is forged; not compared.
    "lying_tile_width.svs": ("skip", None),
    "aperio_forged_label.svs": ("same", "aperio"),
    "lzw_planes.svs": ("same", "generic-tiff"),
    "lzw_planes_rgba.svs": ("same", "generic-tiff"),
    "lzw_cut_tile.svs": ("same", "generic-tiff"),
    "lzw_cut_label.svs": ("same", "aperio"),
    "leica_forged_macro.scn": ("canvas", "leica"),
    # A level's directory is what is forged; not compared.
    "unreadable_ventana_width0.tif": ("skip", None),
    "unreadable_j2k_width_max.svs": ("skip", None),
    "unreadable_aperio_width1.svs": ("skip", None),
    "unreadable_ndpi_lzw.ndpi": ("skip", None),
    "unreadable_ndpi_j2k.ndpi": ("skip", None),
    "unreadable_lvx_last_width.lvx": ("skip", None),
    "unreadable_lvx_tile_width0.lvx": ("skip", None),
}


def ours(line):
    words = line.split()
    levels = []
    for w in words[1:]:
        if w.startswith("levels=") and len(w) > 7:
            levels = [tuple(int(v) for v in s.split("x")) for s in w[7:].split(",")]
    return words[0], levels


def main():
    folder = sys.argv[1]
    passed = failed = 0
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l for l in f if l.strip()]
    for line in lines:
        name, levels = ours(line)
        kind, vendor = EXPECTED.get(name, ("unknown", None))
        if kind == "skip":
            continue
        path = os.path.join(folder, name)
        try:
            slide = openslide.OpenSlide(path)
            got = ("opened", openslide.OpenSlide.detect_format(path),
                   [tuple(d) for d in slide.level_dimensions])
        except Exception as e:  # OpenSlide's refusal, whatever its kind
            got = ("refused", None, str(e))
        if kind == "refused":
            ok = got[0] == "refused"
        elif got[0] != "opened" or got[1] != vendor:
            ok = False
        elif kind == "same":
            ok = got[2] == levels
        elif kind == "prefix":
            ok = got[2][:len(levels)] == levels
        elif kind == "single":
            ok = got[2] == levels[:1] or got[2][0] == levels[-1]
        elif kind == "opened":
            ok = True
        elif kind == "canvas":
            ok = len(got[2]) == len(levels) and got[2][0][0] >= levels[0][0]
        else:
            ok = False
        print("%-28s %-8s %s %s" % (name, kind, "ok  " if ok else "FAIL", got[1:] ))
        passed += ok
        failed += not ok
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
