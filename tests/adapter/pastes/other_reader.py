#!/usr/bin/python3
"""Another program that reads the clipboard from a window of its own that is mapped but does
not hold the keyboard focus, as a program in the background can. Reads the text expected from
the first line of standard input (never from its arguments or environment); prints
"mapped window=ID" once its window is viewable, then, for each "read" line on standard
input, asks for the CLIPBOARD as UTF8_STRING and prints "refused", or
"served len=N match=0|1", after " focused=0|1" (whether its own client held the focus at the
time, read just before asking)."""
import select
import sys

from Xlib import X, display

expected = sys.stdin.buffer.readline().rstrip(b"\n")
d = display.Display()
mask = d.display.info.resource_id_mask
root = d.screen().root
window = root.create_window(0, 0, 200, 60, 0, X.CopyFromParent,
                            event_mask=X.StructureNotifyMask | X.PropertyChangeMask)
window.set_wm_name("other-reader")
window.map()
d.flush()
while True:
    event = d.next_event()
    if event.type == X.MapNotify and event.window == window:
        break
print("mapped window=%d" % window.id, flush=True)

clipboard = d.intern_atom("CLIPBOARD")
utf8 = d.intern_atom("UTF8_STRING")
into = d.intern_atom("OTHER_READER")


def answer():
    """The SelectionNotify for our request, or None after 5 s."""
    while True:
        while d.pending_events():
            event = d.next_event()
            if event.type == X.SelectionNotify:
                return event
        if not select.select([d.fileno()], [], [], 5)[0]:
            return None


for line in sys.stdin:
    if line.strip() != "read":
        continue
    focus = d.get_input_focus().focus
    focused = not isinstance(focus, int) and (focus.id & ~mask) == (window.id & ~mask)
    window.convert_selection(clipboard, utf8, into, X.CurrentTime)
    d.flush()
    event = answer()
    if event is None:
        print("focused=%d no answer" % focused, flush=True)
    elif event.property == X.NONE:
        print("focused=%d refused" % focused, flush=True)
    else:
        got = window.get_full_property(into, X.AnyPropertyType)
        value = bytes(got.value) if got is not None else b""
        window.delete_property(into)
        d.flush()
        print("focused=%d served len=%d match=%d"
              % (focused, len(value), int(bool(expected) and value == expected)), flush=True)
