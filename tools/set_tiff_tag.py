#!/usr/bin/python3
"""Sets one numeric entry of one directory of a TIFF or BigTIFF file, in place, keeping its
type: the value is written as the entry's SHORT, LONG, SLONG or LONG8 (a negative value as
its two's complement). For making damaged copies of a file; nothing else is changed.

Usage: /usr/bin/python3 tools/set_tiff_tag.py FILE DIRECTORY TAG VALUE [INDEX]
DIRECTORY counts from 0 along the chain of directories. With INDEX, the entry's INDEX-th
value (from 0) is set, where the entry keeps its values (in the entry, or at its offset).
"""
import struct
import sys


def entry_offset(data, directory, tag):
    """The offset of the entry of tag in the directory, and the entry's type and order."""
    order = "<" if data[:2] == b"II" else ">"
    big = struct.unpack(order + "H", data[2:4])[0] == 43
    ifd = struct.unpack(order + ("Q" if big else "I"), data[8:16] if big else data[4:8])[0]
    for _ in range(directory):
        count = struct.unpack(order + ("Q" if big else "H"), data[ifd:ifd + (8 if big else 2)])[0]
        at = ifd + (8 if big else 2) + count * (20 if big else 12)
        ifd = struct.unpack(order + ("Q" if big else "I"), data[at:at + (8 if big else 4)])[0]
        if ifd == 0:
            raise SystemExit("the file has no directory %d" % directory)
    count = struct.unpack(order + ("Q" if big else "H"), data[ifd:ifd + (8 if big else 2)])[0]
    first = ifd + (8 if big else 2)
    for i in range(count):
        e = first + i * (20 if big else 12)
        t, typ = struct.unpack(order + "HH", data[e:e + 4])
        if t == tag:
            return e + (12 if big else 8), typ, order
    raise SystemExit("directory %d has no entry %d" % (directory, tag))


def set_tag(data, directory, tag, value, index=None):
    """A copy of the file's bytes with the entry (or its index-th value) set to value."""
    data = bytearray(data)
    at, typ, order = entry_offset(data, directory, tag)
    codes = {3: "H", 4: "I", 9: "I", 16: "Q"}
    if typ not in codes:
        raise SystemExit("entry %d has type %d, not a whole number" % (tag, typ))
    code = codes[typ]
    bits = struct.calcsize(code) * 8
    if index is not None:
        big = struct.unpack(order + "H", data[2:4])[0] == 43
        count = struct.unpack(order + ("Q" if big else "I"),
                              data[at - (8 if big else 4):at])[0]
        if index >= count:
            raise SystemExit("entry %d has %d values" % (tag, count))
        size = count * bits // 8
        if size > (8 if big else 4):
            at = struct.unpack(order + ("Q" if big else "I"), data[at:at + (8 if big else 4)])[0]
        at += index * bits // 8
    data[at:at + bits // 8] = struct.pack(order + code, value % (1 << bits))
    return bytes(data)


def main():
    path, directory, tag, value = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    index = int(sys.argv[5]) if len(sys.argv) > 5 else None
    with open(path, "rb") as f:
        data = f.read()
    data = set_tag(data, directory, tag, value, index)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
