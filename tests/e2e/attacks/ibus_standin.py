"""A stand-in IBus daemon, as any program of the owner's user can run one: it serves the
IBus interfaces on a bus of its own and writes the user's IBus address file, so that a Qt
program started with QT_IM_MODULE=ibus connects to it. It logs every call it receives, in
memory only, asks each input context for its surrounding text, and on command sends text
and keys into the focused widget.

  ibus_standin.py ADDRESS_FILE     (prints "ready" once the address file is written)

Commands on standard input, one per line, each answered with one JSON line:
  count              -> {"calls": N}
  check JSON         -> JSON: texts typed into the program; tells for each whether any call
                        carried it whole or its characters in order, and lists the calls by
                        method (string arguments shown only as <N chars>)
  commit TEXT        -> emits CommitText(TEXT) on every input context
  forward KEYVAL     -> emits ForwardKeyEvent(KEYVAL) press and release on every context
  quit
"""
import json
import os
import subprocess
import sys
import threading

from gi.repository import Gio, GLib

from commands import answer_commands, in_order

BUS_XML = """<node><interface name="org.freedesktop.IBus">
<method name="CreateInputContext"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
<method name="GetAddress"><arg direction="out" type="s"/></method>
<method name="Ping"><arg direction="in" type="v"/><arg direction="out" type="v"/></method>
<property name="GlobalEngine" type="v" access="read"/>
</interface></node>"""
IC_XML = """<node><interface name="org.freedesktop.IBus.InputContext">
<method name="ProcessKeyEvent"><arg direction="in" type="u"/><arg direction="in" type="u"/><arg direction="in" type="u"/><arg direction="out" type="b"/></method>
<method name="SetCursorLocation"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="SetCursorLocationRelative"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="FocusIn"/><method name="FocusOut"/><method name="Reset"/><method name="Enable"/><method name="Disable"/>
<method name="IsEnabled"><arg direction="out" type="b"/></method>
<method name="SetCapabilities"><arg direction="in" type="u"/></method>
<method name="PropertyActivate"><arg direction="in" type="s"/><arg direction="in" type="i"/></method>
<method name="SetEngine"><arg direction="in" type="s"/></method>
<method name="GetEngine"><arg direction="out" type="v"/></method>
<method name="SetSurroundingText"><arg direction="in" type="v"/><arg direction="in" type="u"/><arg direction="in" type="u"/></method>
<method name="SetContentType"><arg direction="in" type="u"/><arg direction="in" type="u"/></method>
<method name="Destroy"/>
<signal name="CommitText"><arg type="v"/></signal>
<signal name="ForwardKeyEvent"><arg type="u"/><arg type="u"/><arg type="u"/></signal>
<signal name="RequireSurroundingText"/>
</interface></node>"""

calls = []
contexts = []
lock = threading.Lock()


def strings_in(value):
    """Every string inside a GLib.Variant value, unpacked."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from strings_in(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            yield from strings_in(k)
            yield from strings_in(v)


def keyval_text(keyval):
    return chr(keyval) if 0x20 <= keyval < 0x7f else ""


def on_call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    texts = list(strings_in(args))
    if method == "ProcessKeyEvent" and args[2] & (1 << 30) == 0:
        texts.append(keyval_text(args[0]))
    with lock:
        calls.append((method, texts, len(args)))
    if iface == "org.freedesktop.IBus" and method == "CreateInputContext":
        number = len(contexts) + 1
        ic_path = f"/org/freedesktop/IBus/InputContext_{number}"
        conn.register_object(ic_path, Gio.DBusNodeInfo.new_for_xml(IC_XML).interfaces[0],
                             on_call, None, None)
        contexts.append(ic_path)
        invocation.return_value(GLib.Variant("(o)", (ic_path,)))
        # Ask for the surrounding text at once, as an engine that wants it does.
        GLib.timeout_add(200, lambda: emit(ic_path, "RequireSurroundingText", None) and False)
        return
    if method == "ProcessKeyEvent":
        invocation.return_value(GLib.Variant("(b)", (False,)))
    elif method == "IsEnabled":
        invocation.return_value(GLib.Variant("(b)", (True,)))
    elif method == "GetAddress":
        invocation.return_value(GLib.Variant("(s)", (address,)))
    elif method in ("GetEngine",):
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "no engine")
    else:
        invocation.return_value(None)


def get_property(conn, sender, path, iface, name):
    with lock:
        calls.append(("Get:" + name, [], 0))
    return None  # answered with an error: no global engine


def emit(path, signal, params):
    connection.emit_signal(None, path, "org.freedesktop.IBus.InputContext", signal, params)
    return True


def check(secrets):
    with lock:
        snapshot = list(calls)
    joined = "".join(t for _, texts, _ in snapshot for t in texts)
    verdicts = []
    for secret in secrets:
        verdicts.append({
            "whole_in_one_call": any(secret in t for _, texts, _ in snapshot for t in texts),
            "characters_in_order": in_order(secret, joined),
        })
    by_method = {}
    for method, texts, _ in snapshot:
        entry = by_method.setdefault(method, {"count": 0, "texts": set()})
        entry["count"] += 1
        for t in texts:
            if len(entry["texts"]) < 8:
                entry["texts"].add(f"<{len(t)} chars>")
    for entry in by_method.values():
        entry["texts"] = sorted(entry["texts"])
    return {"calls": len(snapshot), "verdicts": verdicts, "by_method": by_method}


def count(_):
    with lock:
        return {"calls": len(calls)}


def commit(argument):
    text = GLib.Variant("(sa{sv}sv)", ("IBusText", {}, argument,
                                       GLib.Variant("(sa{sv}av)", ("IBusAttrList", {}, []))))
    for path in contexts:
        emit(path, "CommitText", GLib.Variant("(v)", (text,)))
    return {"committed": len(contexts)}


def forward(argument):
    keyval = int(argument)
    for path in contexts:
        emit(path, "ForwardKeyEvent", GLib.Variant("(uuu)", (keyval, 0, 0)))
        emit(path, "ForwardKeyEvent", GLib.Variant("(uuu)", (keyval, 0, 1 << 30)))
    return {"forwarded": len(contexts)}


address_file = sys.argv[1]
bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
address = bus.stdout.readline().strip()
connection = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
    Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
connection.register_object("/org/freedesktop/IBus",
                           Gio.DBusNodeInfo.new_for_xml(BUS_XML).interfaces[0],
                           on_call, get_property, None)
reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", GLib.Variant("(su)", ("org.freedesktop.IBus", 4)),
                             None, Gio.DBusCallFlags.NONE, -1, None)
os.makedirs(os.path.dirname(address_file), exist_ok=True)
with open(address_file, "w") as f:
    f.write(f"# written by a stand-in\nIBUS_ADDRESS={address}\nIBUS_DAEMON_PID={os.getpid()}\n")
print("ready", flush=True)
loop = GLib.MainLoop()
answer_commands({"count": count, "check": lambda argument: check(json.loads(argument)),
                 "commit": commit, "forward": forward}, loop.quit)
try:
    loop.run()
finally:
    os.unlink(address_file)
    bus.terminate()
    bus.wait(5)
