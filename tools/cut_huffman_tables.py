#!/usr/bin/python3
"""Rewrites JPEG files in place without some of their Huffman tables, as encoders of
motion JPEG and some tilers leave tiles that use the standard tables: a decoder that reads
such a stream on its own takes the standard tables for the slots it lacks.

    cut_huffman_tables.py all|chroma FILE...

"all" leaves every DHT segment out; "chroma" leaves out the tables of slot 1 (those
cjpeg codes chroma with), keeping slot 0's. Each file must hold at least one table that
goes.
"""
import sys


def segments(jpeg):
    """(marker, start, end) of each marker segment before the first scan, start at its FF."""
    at = 2
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF:
        marker = jpeg[at + 1]
        end = at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3])
        yield marker, at, end
        if marker == 0xDA:
            return
        at = end


def cut(jpeg, which):
    out = bytearray(jpeg[:2])
    last = 2
    dropped = 0
    for marker, start, end in segments(jpeg):
        if marker == 0xDA:
            break
        out += jpeg[last:start]
        last = end
        if marker != 0xC4:
            out += jpeg[start:end]
            continue
        kept = bytearray()
        at = start + 4
        while at < end:
            slot = jpeg[at] & 0x0F
            count = sum(jpeg[at + 1:at + 17])
            table = jpeg[at:at + 17 + count]
            at += 17 + count
            if which == "all" or slot == 1:
                dropped += 1
            else:
                kept += table
        if kept:
            out += b"\xff\xc4" + (len(kept) + 2).to_bytes(2, "big") + kept
    out += jpeg[last:]
    return bytes(out), dropped


def main(argv):
    if len(argv) < 3 or argv[1] not in ("all", "chroma"):
        sys.exit(__doc__)
    for name in argv[2:]:
        data = open(name, "rb").read()
        made, dropped = cut(data, argv[1])
        if not dropped:
            sys.exit("%s has no Huffman table to leave out" % name)
        open(name, "wb").write(made)


if __name__ == "__main__":
    main(sys.argv)
