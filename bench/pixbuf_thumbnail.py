"""Times the gdk-pixbuf loader on one file: the whole picture as a viewer
loads it, against a 256-pixel thumbnail through the size callback (what
gdk-pixbuf-thumbnailer asks for), and the whole picture scaled down by
gdk-pixbuf afterwards. Prints the median of each over REPEATS runs.

    GDK_PIXBUF_MODULE_FILE=build/release/gdk-pixbuf/loaders.cache \\
        /usr/bin/python3 bench/pixbuf_thumbnail.py picture.avif [REPEATS]
"""

import statistics
import sys
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

path = sys.argv[1]
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 9


def full():
    return GdkPixbuf.Pixbuf.new_from_file(path)


def thumbnail():
    return GdkPixbuf.Pixbuf.new_from_file_at_size(path, 256, 256)


def full_then_scaled():
    pixbuf = full()
    width, height = pixbuf.get_width(), pixbuf.get_height()
    scale = 256 / max(width, height)
    return pixbuf.scale_simple(max(1, round(width * scale)), max(1, round(height * scale)),
                               GdkPixbuf.InterpType.BILINEAR)


for name, load in [("full picture", full), ("256-pixel thumbnail", thumbnail),
                   ("full picture, then scaled by gdk-pixbuf", full_then_scaled)]:
    load()  # warm: the module is loaded, caches are filled
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        pixbuf = load()
        times.append(time.perf_counter() - start)
    print(f"{name}: {pixbuf.get_width()}x{pixbuf.get_height()}, median {statistics.median(times) * 1000:.1f} ms "
          f"over {repeats} (min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f})")
