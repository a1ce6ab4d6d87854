#!/usr/bin/env python3
"""Draws the extension's icons (extension/icons/icon-<size>.png) with no art
from elsewhere: a dark blue rounded square holding a white seal with a blue
tick, the mark at the top of every window of the extension and in the
browsers' lists. Each size is drawn at 8 x 8 samples a pixel and averaged, so
the edges are smooth at 16 px as at 128 px.

    python3 scripts/make-icons.py [OUT_DIR]
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 96, 128)
SAMPLES = 8
BLUE = (0x1f, 0x4e, 0x8c)
WHITE = (0xff, 0xff, 0xff)


def inside_rounded_square(x, y, radius):
    # Square [0,1]^2 with corners of `radius`.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def near_segment(x, y, a, b, width):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) <= width / 2


def colour_at(x, y):
    """The colour and opacity at (x, y) of the unit square, y downwards."""
    if not inside_rounded_square(x, y, 0.2):
        return None
    # The seal: a white disc with a ring of notches, like a stamp's edge.
    angle = math.atan2(y - 0.5, x - 0.5)
    r = math.hypot(x - 0.5, y - 0.5)
    edge = 0.34 + 0.025 * math.cos(12 * angle)
    if r <= edge:
        tick = (near_segment(x, y, (0.36, 0.51), (0.46, 0.61), 0.085) or
                near_segment(x, y, (0.46, 0.61), (0.65, 0.40), 0.085))
        return BLUE if tick else WHITE
    return BLUE


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type 0 for each row
        for px in range(size):
            acc = [0, 0, 0]
            alpha = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is None:
                        continue
                    alpha += 1
                    for i in range(3):
                        acc[i] += c[i]
            n = SAMPLES * SAMPLES
            if alpha:
                row += bytes(round(v / alpha) for v in acc)
            else:
                row += bytes(3)
            row.append(round(255 * alpha / n))
        rows.append(bytes(row))
    return png(size, size, b''.join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
    header = struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'extension', 'icons')
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        path = os.path.join(out, f'icon-{size}.png')
        with open(path, 'wb') as f:
            f.write(draw(size))
        print(path)


if __name__ == '__main__':
    main()
