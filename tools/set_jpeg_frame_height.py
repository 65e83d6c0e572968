#!/usr/bin/python3
"""Sets the height the frame header (SOF) of one stored JPEG strip or tile of the first
directory of a TIFF or BigTIFF file declares, in place. For making damaged copies of a
file; nothing else is changed.

Usage: /usr/bin/python3 tools/set_jpeg_frame_height.py FILE INDEX ROWS
INDEX counts the strips (or tiles) from 0; -1 is the last one. ROWS is 0 to 65535.
"""
import struct
import sys

FRAME_MARKERS = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


def first_directory_values(data, tags):
    """The values of the entries of tags in the first directory, as lists of numbers."""
    order = "<" if data[:2] == b"II" else ">"
    big = struct.unpack(order + "H", data[2:4])[0] == 43
    ifd = struct.unpack(order + ("Q" if big else "I"), data[8:16] if big else data[4:8])[0]
    count = struct.unpack(order + ("Q" if big else "H"), data[ifd:ifd + (8 if big else 2)])[0]
    first = ifd + (8 if big else 2)
    codes = {3: "H", 4: "I", 16: "Q"}
    found = {}
    for i in range(count):
        e = first + i * (20 if big else 12)
        tag, typ = struct.unpack(order + "HH", data[e:e + 4])
        if tag not in tags or typ not in codes:
            continue
        n = struct.unpack(order + ("Q" if big else "I"), data[e + 4:e + (12 if big else 8)])[0]
        size = struct.calcsize(codes[typ]) * n
        inline = 8 if big else 4
        at = e + (12 if big else 8)
        if size > inline:
            at = struct.unpack(order + ("Q" if big else "I"), data[at:at + inline])[0]
        found[tag] = list(struct.unpack(order + codes[typ] * n, data[at:at + size]))
    return found


def set_frame_height(data, index, rows):
    """A copy of the file's bytes with the frame of strip or tile index set to rows."""
    data = bytearray(data)
    values = first_directory_values(data, {273, 279, 324, 325})
    offsets = values.get(273) or values.get(324)
    counts = values.get(279) or values.get(325)
    if not offsets or not counts or len(offsets) != len(counts):
        raise SystemExit("the first directory lists no strips or tiles")
    start, length = offsets[index], counts[index]
    at = start + 2  # past the start-of-image marker
    while at + 9 <= start + length:
        if data[at] != 0xFF:
            raise SystemExit("no frame header before the data of %d" % index)
        marker = data[at + 1]
        if marker in FRAME_MARKERS:
            data[at + 5:at + 7] = struct.pack(">H", rows)
            return bytes(data)
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    raise SystemExit("strip or tile %d has no frame header" % index)


def main():
    path, index, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if not 0 <= rows <= 65535:
        raise SystemExit("ROWS must be 0 to 65535")
    with open(path, "rb") as f:
        data = f.read()
    data = set_frame_height(data, index, rows)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
