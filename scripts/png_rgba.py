"""8-bit RGBA PNG reading and writing with the Python standard library only.

Used by assets/icon/make-icon.py (the tray icon) and scripts/describe-frame.py
(the demo's overlay frames).
"""
import struct
import zlib


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    while pos < len(data):
        if len(data) < pos + 12:
            raise ValueError("truncated PNG file")
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        if len(data) < pos + 12 + length:
            raise ValueError("truncated PNG file")
        kind = data[pos + 4:pos + 8]
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_rgba(path, max_rows=None):
    """Returns (width, height, rows of RGBA bytes) of an 8-bit RGBA PNG
    without interlacing; with max_rows, only that many rows from the top."""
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
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError("not an 8-bit RGBA PNG without interlacing")
    stride = width * 4
    rows_wanted = height if max_rows is None else min(height, max_rows)
    raw = zlib.decompressobj().decompress(idat, rows_wanted * (stride + 1))
    if len(raw) < rows_wanted * (stride + 1):
        raise ValueError("truncated PNG image data")
    rows, prev = [], bytearray(stride)
    for y in range(rows_wanted):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(4, stride):
                line[i] = (line[i] + line[i - 4]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                line[i] = (line[i] + (left + prev[i]) // 2) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                corner = prev[i - 4] if i >= 4 else 0
                line[i] = (line[i] + paeth(left, prev[i], corner)) & 0xFF
        elif kind != 0:
            raise ValueError("bad PNG filter type %d" % kind)
        rows.append(line)
        prev = line
    return width, height, rows


def encode_png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
