#!/usr/bin/env python3
"""Writes the program's icon file (Windows .ico with PNG images) to the path given.

The picture is the one the program draws for itself (appIcon in ui.cpp): two overlapping
rounded sheets, the back one half white, on the accent square with rounded corners.
"""
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
SAMPLES = 4  # per pixel and axis


def rounded(x, y, w, h, r):
    def inside(px, py):
        if px < x or py < y or px > x + w or py > y + h:
            return False
        cx = min(max(px, x + r), x + w - r)
        cy = min(max(py, y + r), y + h - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    return inside


def draw(size):
    u = size / 16.0
    layers = [
        (rounded(0, 0, size, size, 3.5 * u), (0x3F, 0x5B, 0xE8), 1.0),
        (rounded(3 * u, 3 * u, 7 * u, 8 * u, 1.2 * u), (255, 255, 255), 0.55),
        (rounded(6 * u, 5 * u, 7 * u, 8 * u, 1.2 * u), (255, 255, 255), 1.0),
    ]
    rows = []
    step = 1.0 / SAMPLES
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            # Premultiplied colour and alpha, each layer over the ones before.
            r = g = b = a = 0.0
            for inside, colour, alpha in layers:
                hits = sum(1 for oy in offsets for ox in offsets if inside(px + ox, py + oy))
                if not hits:
                    continue
                cov = alpha * hits / (SAMPLES * SAMPLES)
                r = colour[0] * cov + r * (1 - cov)
                g = colour[1] * cov + g * (1 - cov)
                b = colour[2] * cov + b * (1 - cov)
                a = cov + a * (1 - cov)
            if a > 0:
                row += bytes([round(r / a), round(g / a), round(b / a), round(a * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    images = [(s, draw(s)) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in images:
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(sys.argv[1] + ".tmp", "wb") as f:
        f.write(out)
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
