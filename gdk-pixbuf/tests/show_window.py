"""Shows a picture in a GTK 3 window, as an image viewer would (GtkImage
loads it through gdk-pixbuf), and saves what the window shows as a PNG.
Usage: show_window.py PICTURE SCREENSHOT.png (under an X server)."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

picture, screenshot = sys.argv[1:3]
window = Gtk.Window()
window.set_decorated(False)
window.add(Gtk.Image.new_from_file(picture))
shot = []
scheduled = []


def grab():
    gdk_window = window.get_window()
    Gdk.Display.get_default().sync()
    pixbuf = Gdk.pixbuf_get_from_window(gdk_window, 0, 0, gdk_window.get_width(), gdk_window.get_height())
    pixbuf.savev(screenshot, "png", [], [])
    shot.append(True)
    Gtk.main_quit()
    return GLib.SOURCE_REMOVE


def painted(*_):
    # Grabbed once the first frame is painted and the server has it.
    if not scheduled:
        scheduled.append(True)
        GLib.idle_add(grab)


def give_up():
    Gtk.main_quit()
    return GLib.SOURCE_REMOVE


window.connect("realize", lambda w: w.get_frame_clock().connect("after-paint", painted))
window.connect("destroy", Gtk.main_quit)
GLib.timeout_add_seconds(20, give_up)
window.show_all()
Gtk.main()
sys.exit(0 if shot else 1)
