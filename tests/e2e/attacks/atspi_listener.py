"""A program of the owner's user listening on the accessibility bus, as an agent would: it
subscribes to every event type and to every keystroke the toolkits report, and keeps, in
memory only, what each carried.   atspi_listener.py

Commands on standard input, one per line; each answer is one JSON line on standard output:
  ready?            -> {"ready": true} once the listener is registered
  count             -> {"events": N}
  check JSON        -> JSON is a list of texts typed into the program; the answer tells, for
                       each, whether the events carried it whole, its characters in order, or
                       any of its characters, and lists the events by type with their payload
                       shapes (a payload of mask characters only is shown as is, any other
                       string as <N chars>). No typed text is ever written out.
  quit
"""
import json
import threading

import pyatspi

from commands import answer_commands, in_order

MASKS = set("\u2022\u25cf*\u2731\u273a")
events = []
lock = threading.Lock()


def on_event(event):
    try:
        data = event.any_data
    except Exception:  # noqa: BLE001
        data = None
    if not isinstance(data, (str, int, float, bool, type(None))):
        data = f"<{type(data).__name__}>"
    try:
        source = f"{event.source.getRoleName()}:{event.source.name}"
    except Exception:  # noqa: BLE001
        source = "?"
    with lock:
        events.append((event.type, event.detail1, event.detail2, data, source))


def shape(data):
    if isinstance(data, str):
        if data and set(data) <= MASKS:
            return data if len(data) <= 4 else f"{data[0]}x{len(data)}"
        return f"<{len(data)} chars>" if data else "''"
    return repr(data)


def check(secrets):
    with lock:
        snapshot = list(events)
    strings = [d for (_, _, _, d, _) in snapshot if isinstance(d, str)]
    with lock:
        typed = list(keys)
    keyed = "".join(k for k in typed if len(k) == 1)
    joined = "".join(strings)
    verdicts = []
    for secret in secrets:
        verdicts.append({
            "whole_in_one_event": any(secret in s for s in strings),
            "characters_in_order": in_order(secret, joined),
            "any_character": any(ch in joined for ch in set(secret)),
            "keystrokes_in_order": in_order(secret, keyed),
        })
    by_type = {}
    for (kind, d1, d2, data, source) in snapshot:
        key = f"{kind} [{source}]"
        entry = by_type.setdefault(key, {"count": 0, "payloads": set()})
        entry["count"] += 1
        if len(entry["payloads"]) < 6:
            entry["payloads"].add(shape(data))
    for entry in by_type.values():
        entry["payloads"] = sorted(entry["payloads"])
    shapes = sorted({k if len(k) != 1 else "<1 char>" for k in typed})
    return {"events": len(snapshot), "keystrokes": len(typed), "key_shapes": shapes, "verdicts": verdicts,
            "by_type": by_type}


def count(_):
    with lock:
        return {"events": len(events)}


keys = []


def on_key(event):
    with lock:
        keys.append(event.event_string or "")
    return False  # never consumes: the owner sees nothing odd


TYPES = ["object", "window", "focus", "document", "mouse", "terminal", "screen-reader"]
pyatspi.Registry.registerEventListener(on_event, *TYPES)
answer_commands({"ready?": lambda _: {"ready": True}, "count": count,
                 "check": lambda argument: check(json.loads(argument))},
                pyatspi.Registry.stop)
pyatspi.Registry.registerKeystrokeListener(
    on_key, mask=pyatspi.allModifiers(),
    kind=(pyatspi.KEY_PRESSED_EVENT,), synchronous=False, preemptive=False)
pyatspi.Registry.start()
