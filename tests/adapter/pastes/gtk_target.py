#!/usr/bin/python3
"""A paste target on GTK 3: one text entry, pasted into by Ctrl+V or its context menu's
Paste. Reads the text expected from the first line of standard input (never from its
arguments or environment) and, whenever the entry's text changes, prints only
"pasted len=N match=0|1" (N in UTF-8 bytes). Prints "ready window=ID" once shown."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, Gtk  # noqa: E402

expected = sys.stdin.buffer.readline().rstrip(b"\n")


def changed(entry):
    pasted = entry.get_text().encode()
    print("pasted len=%d match=%d" % (len(pasted), int(bool(expected) and pasted == expected)),
          flush=True)


def shown(window, _event):
    print("ready window=%d" % GdkX11.X11Window.get_xid(window.get_window()), flush=True)
    return False


window = Gtk.Window(title="gtk-paste-target")
entry = Gtk.Entry()
entry.connect("changed", changed)
window.add(entry)
window.set_default_size(600, 60)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", shown)
window.show_all()
Gtk.main()
