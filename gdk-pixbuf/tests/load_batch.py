"""Loads each file named on the command line through gdk-pixbuf as a viewer
would (a GdkPixbufLoader fed 4 KiB at a time, then the file as an
animation played to its end) and prints one JSON line per file. Run in a
subprocess, so that a crash shows as the process dying."""

import json
import sys

from pixbuf_support import GdkPixbuf, GLib, frames_of, load_in_chunks


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        loader, _ = load_in_chunks(data, 4096)
        pixbuf = loader.get_pixbuf()
        animation = GdkPixbuf.PixbufAnimation.new_from_file(path)
        frames = len(frames_of(animation, limit=500))
        return {"file": path, "size": [pixbuf.get_width(), pixbuf.get_height()], "frames": frames}
    except GLib.Error as e:
        return {"file": path, "domain": e.domain, "code": e.code, "message": e.message}


for path in sys.argv[1:]:
    print(json.dumps(describe(path)), flush=True)
