#!/usr/bin/env python3
"""Makes the tray icon: tarvosel.ico from tarvosel-icon.png.

The ICO holds three PNG-compressed 32-bit images, 16, 32 and 48 px square,
each an area average of the source picture (an 8-bit RGBA PNG, not
interlaced, whose side is a multiple of 48). The averaging weights colour by
alpha so that the transparent corners do not darken the disc's rim.

Python 3 standard library only. Run again after changing the source:
    python3 assets/icon/make-icon.py
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from png_rgba import encode_png, read_rgba  # noqa: E402

SIZES = (16, 32, 48)
HERE = os.path.dirname(os.path.abspath(__file__))


def downscale(side, rows, size):
    """Averages factor x factor blocks, colour weighted by alpha."""
    factor = side // size
    out = []
    for by in range(size):
        line = bytearray()
        for bx in range(size):
            r = g = b = a = 0
            for y in range(by * factor, (by + 1) * factor):
                row = rows[y]
                for x in range(bx * factor, (bx + 1) * factor):
                    pr, pg, pb, pa = row[4 * x:4 * x + 4]
                    r += pr * pa
                    g += pg * pa
                    b += pb * pa
                    a += pa
            n = factor * factor
            if a == 0:
                line += b"\0\0\0\0"
            else:
                line += bytes((round(r / a), round(g / a), round(b / a), round(a / n)))
        out.append(line)
    return out


def encode_ico(images):
    """images: list of (size, png bytes). The directory points at each PNG."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, png in images:
        # width, height (0 would mean 256), colours, reserved, planes, bits
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return out + b"".join(png for _, png in images)


def main():
    src = os.path.join(HERE, "tarvosel-icon.png")
    dst = os.path.join(HERE, "tarvosel.ico")
    side, height, rows = read_rgba(src)
    if side != height:
        sys.exit("make-icon: the source picture must be square")
    if side % max(SIZES) or any(side % s for s in SIZES):
        sys.exit("make-icon: the source side (%d px) must be a multiple of %s" % (side, SIZES))
    ico = encode_ico([(s, encode_png(s, s, downscale(side, rows, s))) for s in SIZES])
    with open(dst, "wb") as f:
        f.write(ico)
    print("make-icon: wrote %s (%d bytes)" % (dst, len(ico)))


if __name__ == "__main__":
    main()
