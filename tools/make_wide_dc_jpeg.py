#!/usr/bin/python3
"""Writes a baseline grey JPEG whose DC coefficients run past what 8-bit samples give: one
quantisation step of 1 for every coefficient, each 8 x 8 block flat (no AC coefficient), its
DC in a diagonal ramp of -800 to 800 with every seventh diagonal at PEAK (those blocks decode
white, clamped). Its Huffman tables are written for it (DC sizes up to 15, which decoders
read and encoders do not write), so libjpeg and djpeg decode it; coded again on its
coefficients, its DC differences do not fit an encoder's tables.

    make_wide_dc_jpeg.py OUTPUT WIDTH HEIGHT [PEAK]   (PEAK 3000 unless given, up to 32767)
"""
import struct
import sys


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def put(self, code, length):
        for k in range(length - 1, -1, -1):
            self.value = self.value << 1 | (code >> k & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.value)
                if self.value == 0xFF:
                    self.out.append(0)  # a stuffed zero
                self.value = self.count = 0

    def flush(self):
        while self.count:
            self.put(1, 1)
        return bytes(self.out)


def segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def size_of(value):
    return abs(value).bit_length()


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    width, height = int(argv[2]), int(argv[3])
    peak = int(argv[4]) if len(argv) == 5 else 3000
    if not (1 <= width <= 65535 and 1 <= height <= 65535 and 0 < peak < 32768):
        print("bad size or peak", file=sys.stderr)
        return 2
    # DC: sizes 0-11 on codes of 4 bits, 12-15 on codes of 5 bits. AC: the end of block only.
    dc_bits = [0] * 16
    dc_bits[3], dc_bits[4] = 12, 4
    dc_codes = {s: (s, 4) for s in range(12)}
    dc_codes.update({s: (0b11000 + s - 12, 5) for s in range(12, 16)})
    bits = Bits()
    previous = 0
    for by in range((height + 7) // 8):
        for bx in range((width + 7) // 8):
            dc = peak if (bx + by) % 7 == 0 else ((bx * 37 + by * 61) % 401 - 200) * 4
            diff = dc - previous
            previous = dc
            s = size_of(diff)
            bits.put(*dc_codes[s])
            if s:
                bits.put(diff if diff > 0 else diff + (1 << s) - 1, s)
            bits.put(0, 1)  # end of block
    head = b"\xff\xd8"
    head += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    head += segment(0xDB, b"\x00" + bytes([1] * 64))
    head += segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    head += segment(0xC4, b"\x00" + bytes(dc_bits) + bytes(range(16)))
    head += segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    head += segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    with open(argv[1], "wb") as f:
        f.write(head + bits.flush() + b"\xff\xd9")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
