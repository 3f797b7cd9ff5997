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
import zlib

SIZES = (16, 32, 48)
HERE = os.path.dirname(os.path.abspath(__file__))


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_rgba(path):
    """Returns (side, rows of RGBA bytes) of a square 8-bit RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    header, idat = None, b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise ValueError("PNG without IHDR")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0) or width != height:
        raise ValueError("the source must be a square 8-bit RGBA PNG without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            corner = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, corner)) & 0xFF
            elif kind != 0:
                raise ValueError("bad PNG filter type %d" % kind)
        rows.append(line)
        prev = line
    return width, rows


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


def encode_png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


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
    side, rows = read_rgba(src)
    if side % max(SIZES) or any(side % s for s in SIZES):
        sys.exit("make-icon: the source side (%d px) must be a multiple of %s" % (side, SIZES))
    ico = encode_ico([(s, encode_png(s, downscale(side, rows, s))) for s in SIZES])
    with open(dst, "wb") as f:
        f.write(ico)
    print("make-icon: wrote %s (%d bytes)" % (dst, len(ico)))


if __name__ == "__main__":
    main()
