"""Helpers shared by the loader's tests and the programs they run in
subprocesses: pixbufs as packed bytes, loading the way viewers do."""

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402


def packed(pixbuf):
    """The pixels without row padding, as PIL's tobytes() gives them."""
    width, height = pixbuf.get_width(), pixbuf.get_height()
    row = width * pixbuf.get_n_channels()
    stride = pixbuf.get_rowstride()
    pixels = pixbuf.get_pixels()
    return b"".join(pixels[y * stride:y * stride + row] for y in range(height))


def load_in_chunks(data, chunk, size=None):
    """Feeds data to a GdkPixbufLoader chunk bytes at a time; returns the
    loader and the area-updated rectangles in order, or raises GLib.Error."""
    loader = GdkPixbuf.PixbufLoader()
    events = []
    loader.connect("area-prepared", lambda _: events.append("prepared"))
    loader.connect("area-updated", lambda _, x, y, w, h: events.append((x, y, w, h)))
    if size:
        loader.set_size(*size)
    try:
        for start in range(0, len(data), chunk):
            loader.write(data[start:start + chunk])
    except GLib.Error:
        # GTK programs close the loader after a failed write too; the
        # write's error is the one that counts.
        try:
            loader.close()
        except GLib.Error:
            pass
        raise
    loader.close()
    return loader, events


def frames_of(animation, limit=10000):
    """Plays an animation by its own delays from time 0; returns
    (packed pixels, delay) of each frame shown until it stops or limit."""
    now = GLib.TimeVal()
    now.tv_sec, now.tv_usec = 1000, 0
    it = animation.get_iter(now)
    shown = []
    for _ in range(limit):
        delay = it.get_delay_time()
        shown.append((packed(it.get_pixbuf()), delay))
        if delay < 0:
            break
        micros = now.tv_usec + delay * 1000
        now.tv_sec += micros // 1000000
        now.tv_usec = micros % 1000000
        it.advance(now)
    return shown
