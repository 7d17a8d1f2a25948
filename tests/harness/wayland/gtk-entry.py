#!/usr/bin/python3
# A GTK 3 stand-in for the application in front, native on Wayland: one text entry; every change
# of its contents is written (whole, UTF-8) to the file given as the first argument. Prints
# "ready" once the window is shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

out = sys.argv[1]


def changed(entry):
    with open(out + ".part", "w", encoding="utf-8") as f:
        f.write(entry.get_text())
    import os

    os.replace(out + ".part", out)


win = Gtk.Window(title="GTK entry")
win.set_default_size(500, 120)
entry = Gtk.Entry()
entry.connect("changed", changed)
win.add(entry)
win.connect("destroy", Gtk.main_quit)
win.show_all()
entry.grab_focus()
GLib.idle_add(lambda: (print("ready", flush=True), False)[1])
Gtk.main()
