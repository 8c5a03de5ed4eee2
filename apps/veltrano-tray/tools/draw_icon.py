#!/usr/bin/env python3
"""Draws the launcher's status icon (apps/veltrano-tray/veltrano-tray.png) with the standard library only.

A 128x128 grayscale-with-alpha PNG in one colour: the outline of a screen on a
short stand, a play mark inside it and a dot for recording. Only the alpha
channel carries the shape, so a tray can tint it for light and dark panels.
Shapes are signed distance fields sampled 4x4 per pixel for smooth edges.

    python3 apps/veltrano-tray/tools/draw_icon.py [out.png]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4
INK = 0  # black; the tray recolours it


def rounded_box(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - (hw - r)
    qy = abs(y - cy) - (hh - r)
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def triangle(x, y, pts):
    d = float("inf")
    for i in range(3):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % 3]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        d = min(d, math.hypot(wx - ex * t, wy - ey * t))
    c = [(pts[(i + 1) % 3][0] - pts[i][0]) * (y - pts[i][1]) - (pts[(i + 1) % 3][1] - pts[i][1]) * (x - pts[i][0]) for i in range(3)]
    inside = all(v >= 0 for v in c) or all(v <= 0 for v in c)
    return -d if inside else d


PLAY = [(48, 38), (48, 82), (84, 60)]


def covered(x, y):
    # Screen: a ring 9 px wide.
    screen = rounded_box(x, y, 64, 60, 58, 44, 14)
    if -9 <= screen <= 0:
        return True
    if triangle(x, y, PLAY) <= 0:
        return True
    # Recording dot in the screen's top-right corner.
    if math.hypot(x - 95, y - 38) <= 8:
        return True
    # Stand: a neck and a foot.
    if rounded_box(x, y, 64, 110, 6, 6, 1) <= 0 or rounded_box(x, y, 64, 119, 28, 5, 5) <= 0:
        return True
    return False


def render():
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    if covered(px + (sx + 0.5) * step, py + (sy + 0.5) * step):
                        hits += 1
            row += bytes([INK, round(255 * hits / (SAMPLES * SAMPLES))])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(raw):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 4, 0, 0, 0)  # 8-bit grayscale + alpha
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "veltrano-tray.png")
    with open(out, "wb") as f:
        f.write(png(render()))


if __name__ == "__main__":
    main()
