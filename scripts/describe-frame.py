#!/usr/bin/env python3
"""Says in a few words what one of the demo's overlay frames shows: nothing,
the dead target's empty strip, or the HP bar with its length and colour.

    python3 scripts/describe-frame.py scene-000004.png
    -> "HP bar 75% (green)"
    python3 scripts/describe-frame.py --watch DIR START
    -> one line per new frame in DIR, as the demo shows it ("  12.3s  frame |
       scene-000004.png: ..."), START being the demo's start in Unix seconds

Reads only the top strip (30 px), where the target-health scene draws.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_rgba import read_rgba  # noqa: E402

COLOURS = {"green": (46, 204, 113), "yellow": (241, 196, 15), "orange": (230, 126, 34), "red": (231, 76, 60)}
ROW = 2  # above the label's glyphs


def describe(path):
    width, _, rows = read_rgba(path, ROW + 1)
    row = rows[ROW]
    px = [tuple(row[4 * x:4 * x + 4]) for x in range(width)]
    if all(a == 0 for _, _, _, a in px):
        return "empty (the overlay shows nothing)"
    bar = 0
    while bar < width and sum(px[bar][:3]) >= 30:
        bar += 1
    if bar == 0:
        return "dark strip without a bar (the target is dead)"
    r, g, b, _ = px[0]
    top = max(r, g, b) or 1
    name = min(COLOURS, key=lambda k: sum((c / max(COLOURS[k]) - v / top) ** 2 for c, v in zip(COLOURS[k], (r, g, b))))
    return "HP bar %d%% (%s)" % (round(100 * bar / width), name)


def watch(folder, start):
    seen = set()
    while True:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".png")) if os.path.isdir(folder) else []
        for n in names:
            if n in seen:
                continue
            path = os.path.join(folder, n)
            try:
                # The renderer may still be writing the newest one.
                if time.time() - os.path.getmtime(path) < 0.2:
                    break
                what = describe(path)
            except (OSError, ValueError) as e:
                what = "unreadable (%s)" % e
            seen.add(n)
            print("%6.1fs  %-6s| %s: %s" % (time.time() - start, "frame", n, what), flush=True)
        time.sleep(0.1)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--watch":
        watch(sys.argv[2], float(sys.argv[3]))
    for p in sys.argv[1:]:
        print(describe(p))
