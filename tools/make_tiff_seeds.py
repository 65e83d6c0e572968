#!/usr/bin/python3
"""Writes a small seed corpus of TIFF and BigTIFF files for the directory and plain TIFF
reader fuzz targets: ordinary layouts, and unusual or hostile files (JPEG tile frames and
JPEG 2000 codestreams claiming more or less than their tile, a TileLength their JPEG 2000
tiles do not have, tiles narrower than their TileWidth, RGB tiles named 0, 1, 2,
16-bit samples in big-endian order, JPEG strips under the widest width an int holds, RGB
strips labelled YCbCr, LZW tiles in separate planes or cut short, slides whose base level
can't be read, JPEG tiles of a slide and of an overlapping-tile file under an LZW label or
under none, JPEGTables cut inside a segment, JPEG strips under a width their frames do not
have, a JPEG tile sampled unlike tile 0).

Usage: /usr/bin/python3 tools/make_tiff_seeds.py OUTDIR
"""
import os
import sys

import numpy
import tifffile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_slide_fixtures as slides  # noqa: E402


def impossible_width():
    """One JPEG strip of 256 x 64 pixels under a directory claiming 2147483647 x 64."""
    d = slides.ndpi_level(slides.source_image(256, 64, 1), 8, "2x2", 0, 0)
    d.set(slides.T_WIDTH, slides.LONG, [2147483647])
    t = slides.TiffWriter()
    t.add(d)
    return t.write()


def rgb_labelled_ycbcr():
    """LZW strips of RGB samples whose PhotometricInterpretation says YCbCr (subsampled 2 x 2
    by TIFF's default)."""
    d = slides.lzw_stripped(slides.source_image(64, 48, 4))
    d.set(slides.T_PHOTOMETRIC, slides.SHORT, [6])
    t = slides.TiffWriter()
    t.add(d)
    return t.write()


def jpeg_strips_with_tables(img, rows):
    """A stripped YCbCr JPEG directory (4:2:0) whose strips share their tables in
    JPEGTables, as libtiff writes them."""
    h, w = img.shape[:2]
    d = slides.Ifd()
    slides.common(d, w, h, 7, photometric=6)
    d.set(slides.T_YCBCR_SUB, slides.SHORT, [2, 2])
    d.set(slides.T_ROWS, slides.LONG, [rows])
    strips = []
    tables = None
    for y in range(0, h, rows):
        tables, strip = slides.split_tables(slides.jpeg_bytes(img[y:y + rows]))
        strips.append(strip)
    d.set(slides.T_STRIP_OFFSETS, slides.LONG, slides.Blobs(strips, slides.T_STRIP_COUNTS))
    d.set(slides.T_JPEG_TABLES, slides.UNDEFINED, tables)
    return d


def jpeg_tables_cut():
    """JPEG strips of 64 x 48 whose JPEGTables are cut to 10 bytes, inside their first
    quantisation table."""
    d = jpeg_strips_with_tables(slides.source_image(64, 48, 5), 16)
    d.set(slides.T_JPEG_TABLES, slides.UNDEFINED, d.entries[slides.T_JPEG_TABLES][1][:10])
    t = slides.TiffWriter()
    t.add(d)
    return t.write()


def jpeg_strips_wider_than_their_frames():
    """JPEG strips of 64 x 48 under an ImageWidth of 100000."""
    d = jpeg_strips_with_tables(slides.source_image(64, 48, 6), 16)
    d.set(slides.T_WIDTH, slides.LONG, [100000])
    t = slides.TiffWriter()
    t.add(d)
    return t.write()


def jpeg_tile_sampled_4x1():
    """Six 16 x 16 JPEG tiles (4:2:0) of which tile 1 says its luma is sampled 4 x 1."""
    d = slides.jpeg_tiled(slides.source_image(48, 32, 7), 16, 16)
    blocks = d.entries[slides.T_TILE_OFFSETS][1].blocks
    tile = bytearray(blocks[1])
    sof = tile.index(b"\xff\xc0")
    tile[sof + 11] = 0x41  # FF C0, length, precision, height, width, count, id, HV
    blocks[1] = bytes(tile)
    t = slides.TiffWriter()
    t.add(d)
    return t.write()


def j2k_lying_tile_length():
    """JPEG 2000 tiles of 32 x 32 pixels under a TileLength of 65535."""
    d = slides.raw_tiled(slides.source_image(64, 48, 3), 33005, 32, 32)
    d.set(slides.T_TILE_L, slides.SHORT, [65535])
    t = slides.TiffWriter()
    t.add(d)
    return t.write()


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
    made = {
        "forged_frames": slides.forged_frames()[0],
        "shrunk_frames": slides.forged_frames(frame=(8, 8))[0],
        "lying_tile_width_65535": slides.lying_tile_width(65535)[0],
        "lying_tile_width_200": slides.lying_tile_width(200)[0],
        "lying_tile_width_bigtiff": slides.lying_tile_width(65535, big=True)[0],
        "j2k_forged_frames": slides.j2k_frames(claim=(16000, 16000))[0],
        "j2k_shrunk_frames": slides.j2k_frames(size=8)[0],
        "j2k_lying_tile_length": j2k_lying_tile_length(),
        "rgb_ids012": slides.rgb_ids012()[0],
        "grey16_be": slides.wide_samples(">", 1, 1)[0],
        "grey16_lzw_be": slides.wide_samples(">", 5, 1)[0],
        "impossible_width_strips": impossible_width(),
        "rgb_lzw_strips_labelled_ycbcr": rgb_labelled_ycbcr(),
        "lzw_planes": slides.lzw_planes()[0],
        "lzw_cut_tile": slides.lzw_cut("tile")[0],
        # Slides whose base level can't be read: a width its tile index does not hold, and
        # an NDPI level's strip under LZW.
        "unreadable_aperio_width1": slides.unreadable_level(slides.aperio, 0, slides.T_WIDTH,
                                                            1)()[0],
        "unreadable_ndpi_lzw": slides.unreadable_level(lambda: slides.ndpi(slides.NDPI_LEVELS),
                                                       0, slides.T_COMPRESSION, 5)()[0],
        "iscan_lzw_label": slides.FORGED["iscan_lzw_label.tif"](),
        "trestle_lzw_label": slides.FORGED["trestle_lzw_label.tif"](),
        "jpeg_tables_cut": jpeg_tables_cut(),
        # A slide's JPEG tiles under a Compression of none: they can't hold their samples.
        "iscan_uncompressed_label": slides.set_tag(slides.iscan()[0], 0, slides.T_COMPRESSION, 1),
        "jpeg_strips_wider_than_their_frames": jpeg_strips_wider_than_their_frames(),
        "jpeg_tile_sampled_4x1": jpeg_tile_sampled_4x1(),
    }
    for name, data in made.items():
        with open(os.path.join(out, name + ".tif"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
