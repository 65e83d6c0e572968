#!/usr/bin/python3
"""Writes the PNG, BMP and PPM fixtures of the simple-reader tests.

Usage: /usr/bin/python3 tools/make_simple_images.py OUTDIR

Every fixture is NAME.png, NAME.bmp or NAME.ppm. Each one a reader must deliver also gets
NAME.expect: its pixels as PIL decodes them, rows top first, in the mode the test asks the
reader for (RGB, RGBA or L), or the high bytes of 16-bit samples. Files are made with PIL,
ImageMagick (convert) or by hand where neither writes the variant.
"""
import io
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
from PIL import Image

W, H = 37, 23


def gradient(w, h):
    y, x = np.mgrid[0:h, 0:w]
    r = (x * 7 + y * 3) % 256
    g = (x * 2 + y * 11) % 256
    b = (x * y + 17) % 256
    return np.dstack([r, g, b]).astype(np.uint8)


def rgba(w, h):
    a = ((np.arange(w)[None, :] * 5 + np.arange(h)[:, None] * 9) % 256).astype(np.uint8)
    return np.dstack([gradient(w, h), a])


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def expect(out, name, img, mode):
    write(out, name + ".expect", np.asarray(img.convert(mode)).tobytes())


def pil_bytes(img, fmt, **opts):
    buf = io.BytesIO()
    img.save(buf, fmt, **opts)
    return buf.getvalue()


def magick(out, src, dst, *opts, prefix=""):
    subprocess.run(["/usr/bin/convert", os.path.join(out, src), *opts,
                    prefix + os.path.join(out, dst)], check=True)


def bmp_fields(data, **changes):
    """A bitmap with 40-byte header fields replaced: offsets into the file."""
    b = bytearray(data)
    fields = {"offset": (10, "<I"), "width": (18, "<i"), "height": (22, "<i"),
              "bits": (28, "<H"), "compression": (30, "<I"), "colours": (46, "<I")}
    for key, value in changes.items():
        pos, fmt = fields[key]
        struct.pack_into(fmt, b, pos, value)
    return bytes(b)


def core_bmp(pixels):
    """24-bit bitmap with the 12-byte core header, rows bottom first, padded to 4."""
    h, w, _ = pixels.shape
    row = (w * 3 + 3) // 4 * 4
    body = b"".join(pixels[y, :, ::-1].tobytes().ljust(row, b"\0") for y in range(h - 1, -1, -1))
    header = struct.pack("<IHHHH", 12, w, h, 1, 24)
    return b"BM" + struct.pack("<IHHI", 14 + 12 + len(body), 0, 0, 26) + header + body


def png_rgb16(samples):
    """A 16-bit RGB PNG of the samples (h x w x 3, uint16), unfiltered rows."""
    h, w, _ = samples.shape
    raw = b"".join(b"\0" + samples[y].astype(">u2").tobytes() for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_fixtures(out):
    rgb = Image.fromarray(gradient(W, H))
    Image.fromarray(rgba(W, H), "RGBA").save(os.path.join(out, "src_rgba.png"))
    rgb.save(os.path.join(out, "src_rgb.png"))

    grey = rgb.convert("L")
    write(out, "png_grey.png", pil_bytes(grey, "PNG"))
    expect(out, "png_grey", grey, "L")
    write(out, "png_rgb.png", pil_bytes(rgb, "PNG"))
    expect(out, "png_rgb", rgb, "RGB")
    # Noise stored without compression: IDAT chunks of 64 KiB, so libpng's requests span
    # refills of the reader's read-ahead.
    noise = Image.fromarray(np.random.default_rng(7).integers(0, 256, (150, 400, 3), np.uint8))
    write(out, "png_noise_stored.png", pil_bytes(noise, "PNG", compress_level=0))
    expect(out, "png_noise_stored", noise, "RGB")
    with_alpha = Image.fromarray(rgba(W, H), "RGBA")
    write(out, "png_rgba.png", pil_bytes(with_alpha, "PNG"))
    expect(out, "png_rgba", with_alpha, "RGBA")

    palette = rgb.quantize(colors=200)
    write(out, "png_palette.png", pil_bytes(palette, "PNG"))
    expect(out, "png_palette", Image.open(os.path.join(out, "png_palette.png")), "RGB")
    trns = bytes((i * 37) % 256 for i in range(200))
    write(out, "png_palette_trns.png", pil_bytes(palette, "PNG", transparency=trns))
    expect(out, "png_palette_trns", Image.open(os.path.join(out, "png_palette_trns.png")),
           "RGBA")

    # 16-bit grey with low bytes unlike the high ones: only the high byte may survive.
    g16 = (gradient(W, H)[:, :, 0].astype(np.uint16) << 8) | 0x5A
    Image.fromarray(g16).save(os.path.join(out, "png_grey16.png"))
    write(out, "png_grey16.expect", (g16 >> 8).astype(np.uint8).tobytes())
    rgb16 = (gradient(W, H).astype(np.uint16) << 8) | 0xA5
    write(out, "png_rgb16.png", png_rgb16(rgb16))
    write(out, "png_rgb16.expect", (rgb16 >> 8).astype(np.uint8).tobytes())

    small = rgb.quantize(colors=4)
    write(out, "png_1bit.png", pil_bytes(rgb.convert("1"), "PNG"))
    write(out, "png_2bit.png", pil_bytes(small, "PNG", bits=2))
    write(out, "png_4bit.png", pil_bytes(rgb.quantize(colors=16), "PNG", bits=4))
    magick(out, "src_rgb.png", "png_adam7.png", "-interlace", "PNG")
    write(out, "png_grey_alpha.png", pil_bytes(with_alpha.convert("LA"), "PNG"))


def bmp_fixtures(out):
    rgb = Image.fromarray(gradient(W, H))
    bmp24 = pil_bytes(rgb, "BMP")
    write(out, "bmp_24.bmp", bmp24)
    expect(out, "bmp_24", rgb, "RGB")
    write(out, "bmp_32.bmp", pil_bytes(Image.fromarray(rgba(W, H), "RGBA"), "BMP"))
    expect(out, "bmp_32", rgb, "RGB")
    write(out, "bmp_core.bmp", core_bmp(gradient(W, H)))
    expect(out, "bmp_core", rgb, "RGB")
    wide = Image.fromarray(gradient(1001, 5))
    write(out, "bmp_1001.bmp", pil_bytes(wide, "BMP"))
    expect(out, "bmp_1001", wide, "RGB")
    line = Image.fromarray(gradient(70000, 1))
    write(out, "bmp_70000.bmp", pil_bytes(line, "BMP"))
    expect(out, "bmp_70000", line, "RGB")
    magick(out, "src_rgba.png", "bmp_bitfields.bmp", "-define", "bmp:format=bmp4")
    expect(out, "bmp_bitfields", rgb, "RGB")

    # A colour table of 16 entries between the header and the rows of a 24-bit bitmap.
    table = bytes(64)
    with_table = bmp24[:54] + table + bmp24[54:]
    with_table = bmp_fields(with_table, offset=54 + 64, colours=16)
    write(out, "bmp_16_colours_used.bmp", with_table)
    expect(out, "bmp_16_colours_used", rgb, "RGB")

    # Bit fields that put red in the low byte: refused, not read as blue.
    px = np.asarray(Image.fromarray(rgba(W, H), "RGBA"))
    body = b"".join(px[y].tobytes() for y in range(H - 1, -1, -1))
    masks = struct.pack("<III", 0xFF, 0xFF00, 0xFF0000)
    head = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 32, 3, len(body), 2835, 2835, 0, 0)
    off = 14 + 40 + 12
    write(out, "bmp_bitfields_swapped.bmp",
          b"BM" + struct.pack("<IHHI", off + len(body), 0, 0, off) + head + masks + body)

    magick(out, "src_rgb.png", "bmp_rle8.bmp", "-colors", "16", "-compress", "RLE",
           prefix="BMP3:")
    write(out, "bmp_jpeg.bmp", bmp_fields(bmp24, compression=4))
    write(out, "bmp_top_down.bmp", bmp_fields(bmp24, height=-H))
    write(out, "bmp_negative_width.bmp", bmp_fields(bmp24, width=-W))
    write(out, "bmp_8bit.bmp", pil_bytes(rgb.convert("L"), "BMP"))
    write(out, "bmp_huge_row.bmp", bmp_fields(bmp24, width=0x7FFFFFFF))
    write(out, "bmp_zero_height.bmp", bmp_fields(bmp24, height=0))


def ppm_fixtures(out):
    rgb = Image.fromarray(gradient(W, H))
    px = np.asarray(rgb).tobytes()
    headers = {
        "ppm_comment": b"P6\n# written by a test\n%d %d\n255\n",
        "ppm_one_line": b"P6 %d %d 255\n",
        # The one whitespace byte after 255 is a space; the rows start with a line feed
        # and digits, which a reader that looks for a line end would take as header.
        "ppm_space_after_max": b"P6\n%d %d\n255 ",
        "ppm_crlf": b"P6\r\n%d %d\r\n255\r",
    }
    for name, header in headers.items():
        data = px
        if name == "ppm_space_after_max":
            data = b"\n12" + px[3:]
        write(out, name + ".ppm", header % (W, H) + data)
        expect(out, name, Image.open(os.path.join(out, name + ".ppm")), "RGB")
    magick(out, "src_rgb.png", "ppm_magick.ppm")
    expect(out, "ppm_magick", rgb, "RGB")

    write(out, "ppm_comment_before_max.ppm", b"P6\n%d %d\n# maximum\n255\n" % (W, H) + px)
    write(out, "ppm_65535.ppm", b"P6\n%d %d\n65535\n" % (W, H) + px + px)
    write(out, "ppm_zero_width.ppm", b"P6\n0 %d\n255\n" % H)
    write(out, "ppm_overflow.ppm", b"P6\n99999999999 %d\n255\n" % H + px)
    write(out, "ppm_negative.ppm", b"P6\n-5 %d\n255\n" % H + px)
    write(out, "ppm_huge_row.ppm", b"P6\n2000000000 1\n255\n" + px)
    write(out, "ppm_truncated_header.ppm", b"P6\n%d %d\n25" % (W, H))
    write(out, "ppm_p3.ppm", b"P3\n1 1\n255\n1 2 3\n")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    png_fixtures(out)
    bmp_fixtures(out)
    ppm_fixtures(out)


if __name__ == "__main__":
    main()
