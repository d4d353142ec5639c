#!/usr/bin/env python3
"""Writes Orlenda's bitmap and icon resources into client/ui/resources/:
bitmap 130 (lamp on: 12x12 red), bitmap 131 (lamp off: 12x12 grey) as BMP,
and icon 128 (a gateway with two lamps) as 16x16 and 32x32 PNG."""
import os
import struct
import sys
import zlib


def bmp(path, size, rgb):
    w = h = size
    row = bytes(rgb[::-1]) * w            # BGR
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = row * h
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def png(path, size, pixel):
    raw = b""
    for y in range(size):
        raw += b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def icon_pixel(x, y, n):
    # A dark blue case with rounded corners, a red lamp and a grey one, and a
    # row of terminal pins along the bottom.
    s = n / 32.0
    u, v = x / s, y / s
    r = 5
    cx = min(max(u, r), 32 - r)
    cy = min(max(v, r), 32 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    for lx, col in ((10, (255, 0, 0)), (22, (128, 128, 128))):
        if (u - lx) ** 2 + (v - 12) ** 2 <= 16:
            return col + (255,)
    if 22 <= v <= 27 and 4 <= u <= 28 and int(u) % 4 < 2:
        return (230, 230, 230, 255)
    return (24, 52, 110, 255)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "ui", "resources")
    bmp(os.path.join(out, "bitmap_130.bmp"), 12, (255, 0, 0))
    bmp(os.path.join(out, "bitmap_131.bmp"), 12, (128, 128, 128))
    for n in (16, 32):
        png(os.path.join(out, "icon_128_%d.png" % n), n, icon_pixel)


if __name__ == "__main__":
    main()
