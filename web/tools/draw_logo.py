#!/usr/bin/env python3
"""Draws the admin page's logo (web/admin-logo.png) with the standard library only.

A rounded tile in a teal-to-indigo gradient, a white play mark for live TV and a
coral dot for recording. Shapes are signed distance fields sampled 4x4 per pixel,
so the edges are smooth at any size the page shows it.

    python3 web/tools/draw_logo.py [out.png]
"""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4


def rounded_box(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def triangle(x, y, pts):
    # Exact distance to a triangle, negative inside.
    d = float("inf")
    sign = 1.0
    for i in range(3):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % 3]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        d = min(d, math.hypot(wx - ex * t, wy - ey * t))
    c = [(pts[(i + 1) % 3][0] - pts[i][0]) * (y - pts[i][1]) - (pts[(i + 1) % 3][1] - pts[i][1]) * (x - pts[i][0]) for i in range(3)]
    if all(v >= 0 for v in c) or all(v <= 0 for v in c):
        sign = -1.0
    return sign * d


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


TOP = (20, 140, 170)
BOTTOM = (52, 56, 150)
WHITE = (255, 255, 255)
CORAL = (255, 107, 90)
PLAY = [(96, 78), (96, 182), (186, 130)]
DOT = (190, 72, 24)


def colour_at(x, y):
    """Colour and coverage (0 or 1) of one sample point."""
    if rounded_box(x, y, SIZE / 2, SIZE / 2, SIZE / 2 - 4, 58) > 0:
        return (0, 0, 0), 0.0
    t = min(1.0, max(0.0, (x * 0.35 + y) / (SIZE * 1.35)))
    c = lerp(TOP, BOTTOM, t)
    # A soft highlight towards the top-left corner.
    glow = max(0.0, 1.0 - math.hypot(x - 40, y - 30) / 220) * 0.18
    c = lerp(c, WHITE, glow)
    if triangle(x, y, PLAY) < 12:  # rounded corners: grow a smaller triangle
        c = WHITE
    dx, dy = x - DOT[0], y - DOT[1]
    r = math.hypot(dx, dy)
    if r < DOT[2] + 7:
        c = WHITE if r >= DOT[2] else CORAL
    return c, 1.0


def render():
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            cover = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    col, a = colour_at(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    if a:
                        cover += 1
                        for i in range(3):
                            acc[i] += col[i]
            n = SAMPLES * SAMPLES
            if cover:
                rgb = [round(v / cover) for v in acc]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "web/admin-logo.png"
    with open(out, "wb") as f:
        f.write(png(render()))
