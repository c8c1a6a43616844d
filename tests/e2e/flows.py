"""What the flow tests set up and look at from outside the program: the Secret Service
store, the clipboard and the scripted polkit agent that answers the key guard's requests for
owner authentication (polkit asks about the program's process, so the agent registers for
it); the add dialog; and FlowTest, the test case every flow test starts from.

Secrets planted or read here stay in this process's memory and in pipes: none goes to a
file, an argument list or a failure message.
"""

import os
import re
import subprocess
import tempfile
import threading
import unittest
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import atspi  # noqa: E402
import x11  # noqa: E402
from atspi import Atspi  # noqa: E402
from stopping import StoppedAtExit, stop_process  # noqa: E402

SERVICE = "com.quorlen.safe.v1"
SCHEMA = "com.quorlen.safe.v1"
UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")

TITLE = "Quorlen · On-device key safe"
ADD = "Add a key"
COPY = "Copy for 20 seconds"
DELETE = "Delete…"
EMPTY_STORE = "No keys stored here."
COPIED = "Copied for 20 seconds. Paste only into the intended trusted app."
COPY_ACTION = "com.quorlen.safe.copy"
DELETE_ACTION = "com.quorlen.safe.delete"
# What a copy of stored bytes that are not the guard's sealed bytes shows.
NOT_SEALED = -26275


def count_text(n):
    return f"{n} device-only key(s). Agents cannot open this safe."


def not_copied(status):
    return f"Not copied. Local authentication or protected access was declined ({status})."


# ---- the Secret Service ----

_SECRETS = "org.freedesktop.secrets"
_SERVICE_PATH = "/org/freedesktop/secrets"
_SERVICE_IFACE = "org.freedesktop.Secret.Service"
_ITEM_IFACE = "org.freedesktop.Secret.Item"
_COLLECTION_IFACE = "org.freedesktop.Secret.Collection"


class Item:
    def __init__(self, path, label, attributes):
        self.path, self.label, self.attributes = path, label, attributes

    def __repr__(self):
        # Labels and attributes are not secret; the secret is never part of an item here.
        return f"Item({self.label!r}, {self.attributes!r})"


class SecretStore:
    """The session's Secret Service, spoken to over D-Bus with a plain session: items
    planted the way the program stores them (or deliberately not), found, read, removed."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        reply = self._call(_SERVICE_PATH, _SERVICE_IFACE, "OpenSession",
                           GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
        self.session = reply[1]

    def _call(self, path, interface, method, parameters, reply_type):
        return self.bus.call_sync(_SECRETS, path, interface, method, parameters,
                                  GLib.VariantType(reply_type), Gio.DBusCallFlags.NONE, 10000,
                                  None).unpack()

    def collection(self):
        (path,) = self._call(_SERVICE_PATH, _SERVICE_IFACE, "ReadAlias",
                             GLib.Variant("(s)", ("default",)), "(o)")
        if path == "/":
            raise AssertionError("the session has no default collection")
        return path

    def plant(self, label, secret, account=None, service=SERVICE, synchronizable="false",
              schema=SCHEMA):
        """Stores one item in the default collection, by default exactly as the program
        stores a key, and returns its account (a fresh upper-case UUID unless given)."""
        if account is None:
            account = str(uuid.uuid4()).upper()
        attributes = {"service": service, "account": account,
                      "synchronizable": synchronizable, "access-control": "1",
                      "protection": "when-unlocked-this-device-only"}
        if schema is not None:
            attributes["xdg:schema"] = schema
        properties = {
            f"{_ITEM_IFACE}.Label": GLib.Variant("s", label),
            f"{_ITEM_IFACE}.Attributes": GLib.Variant("a{ss}", attributes),
        }
        # What the program prints is checked for planted secrets as for typed ones.
        atspi._remember(bytes(secret).decode("utf-8", "replace"))
        value = (self.session, b"", bytes(secret), "application/octet-stream")
        _, prompt = self._call(self.collection(), _COLLECTION_IFACE, "CreateItem",
                               GLib.Variant("(a{sv}(oayays)b)", (properties, value, False)),
                               "(oo)")
        if prompt != "/":
            raise AssertionError("planting an item asked for a prompt: the collection is locked")
        return account

    def search(self, **attributes):
        """The items matching the attributes, in the order the service's SearchItems gives
        them (unlocked ones, then locked ones)."""
        unlocked, locked = self._call(_SERVICE_PATH, _SERVICE_IFACE, "SearchItems",
                                      GLib.Variant("(a{ss})", (attributes,)), "(aoao)")
        found = []
        for path in unlocked + locked:
            props = self._call(path, "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", (_ITEM_IFACE,)), "(a{sv})")[0]
            found.append(Item(path, props["Label"], props["Attributes"]))
        return found

    def keys(self):
        """The items that are the program's keys: our schema and service, never
        synchronised, with a UUID account; in the order the service gives them for the
        program's own search, which need not be the order of a narrower or wider one."""
        found = self.search(**{"xdg:schema": SCHEMA, "service": SERVICE,
                               "synchronizable": "false"})
        return [i for i in found if UUID.match(i.attributes.get("account", ""))]

    def provider_pid(self):
        """The process id of the program that serves the Secret Service."""
        (pid,) = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                    GLib.Variant("(s)", (_SECRETS,)), GLib.VariantType("(u)"),
                                    Gio.DBusCallFlags.NONE, 5000, None).unpack()
        return pid

    def set_attributes(self, item, attributes):
        """Replaces an item's attributes, as any program of the user may."""
        self._call(item.path, "org.freedesktop.DBus.Properties", "Set",
                   GLib.Variant("(ssv)", (_ITEM_IFACE, "Attributes",
                                          GLib.Variant("a{ss}", attributes))), "()")

    def set_label(self, item, label):
        """Renames an item, as any program of the user may."""
        self._call(item.path, "org.freedesktop.DBus.Properties", "Set",
                   GLib.Variant("(ssv)", (_ITEM_IFACE, "Label", GLib.Variant("s", label))), "()")

    def secret(self, item):
        """The secret bytes of one item."""
        (secrets,) = self._call(_SERVICE_PATH, _SERVICE_IFACE, "GetSecrets",
                                GLib.Variant("(aoo)", ([item.path], self.session)),
                                "(a{o(oayays)})")
        return bytes(secrets[item.path][2])

    def clear(self):
        """Removes every item of the default collection: each test starts from an empty
        store, as test_launch expects too."""
        path = self.collection()
        props = self._call(path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", (_COLLECTION_IFACE, "Items")), "(v)")[0]
        for path in props:
            self.remove(Item(path, None, None))

    def remove(self, item):
        """Deletes one item from outside, as another program would."""
        (prompt,) = self._call(item.path, _ITEM_IFACE, "Delete", None, "(o)")
        if prompt != "/":
            raise AssertionError("deleting an item asked for a prompt")


# ---- the clipboard ----


def clipboard(target):
    """What the CLIPBOARD selection's owner gives for target to the program the owner pastes
    into (see x11.paste: the program hands a copied key to the focused window only), as
    bytes, or None when nothing is offered. Compare it in a test, never show it: it may be a
    secret."""
    return x11.paste(target)


def clipboard_text():
    """The text on the CLIPBOARD selection, as bytes, or None when no text is offered."""
    return clipboard("UTF8_STRING")


def clipboard_targets():
    """The targets the CLIPBOARD selection's owner offers ([] when nobody owns it), asked as
    any program may: the types are no secret, and no focus is taken."""
    run = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                         capture_output=True, timeout=5)
    return run.stdout.decode().split() if run.returncode == 0 else []


def clipboard_empty():
    """Whether no text is on the clipboard, by its types alone: a wait for a clear takes the
    focus from no window (a prompt's, say)."""
    return "UTF8_STRING" not in clipboard_targets()


# ---- the scripted polkit agent ----

AGENT = os.environ.get("QUORLEN_E2E_AGENT", "")


class Agent(StoppedAtExit):
    """quorlen-test-agent registered for one process, answering each request with the word
    in its answers file: password, wrong, cancel, or hold (no answer until polkit withdraws
    the request). Use as a context manager."""

    def __init__(self, pid, answer):
        if not AGENT or not os.access(AGENT, os.X_OK):
            raise unittest.SkipTest("no scripted polkit agent was built")
        if not atspi.TEST_PASSWORD:
            raise AssertionError("the session gave no test password for the agent")
        fd, self.answers = tempfile.mkstemp(prefix="answers-", dir=atspi.STATE)
        os.close(fd)
        self.answer(answer)
        env = dict(os.environ, QUORLEN_TEST_PASSWORD=atspi.TEST_PASSWORD)
        env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        self.process = subprocess.Popen([AGENT, str(pid), self.answers], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        # The action id and the message of each request, and the action id of each request
        # polkit withdrew while it was held, in order; what else it printed, for failures.
        self.requests = []
        self.messages = []
        self.withdrawn = []
        self.other = []
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        atspi.wait_for("the agent to register",
                       lambda: self._ready.is_set() or self._ended(), atspi.TIMEOUT)
        if not self._ready.is_set():
            raise AssertionError(f"the agent did not register: {self.other}")

    def _ended(self):
        if self.process.poll() is not None:
            raise atspi.Ended(f"the agent ended: {self.other}")
        return False

    def _read(self):
        for line in self.process.stdout:
            line = line.strip()
            if line == "ready":
                self._ready.set()
            elif line.startswith("request "):
                self.requests.append(line.split(" ", 1)[1])
            elif line.startswith("message "):
                self.messages.append(bytes.fromhex(line.split(" ", 1)[1]).decode())
            elif line.startswith("cancelled "):
                self.withdrawn.append(line.split(" ", 1)[1])
            else:
                self.other.append(line)

    def answer(self, word):
        with open(self.answers, "w") as f:
            f.write(word + "\n")

    def stop(self):
        """Ends the agent; polkit then fails a request it still held. Safe to call again."""
        stop_process(self.process)
        if os.path.exists(self.answers):
            os.unlink(self.answers)


def wait_requests(agent, count, timeout=5):
    """Waits until the agent has printed count requests in all, each with its message (its
    output comes late)."""
    atspi.wait_for(f"request {count} at the agent",
                   lambda: len(agent.requests) >= count and len(agent.messages) >= count, timeout)


# ---- the desktop's own polkit agent (the desktop session only) ----

POLKIT_AGENT_PID = int(os.environ.get("QUORLEN_E2E_POLKIT_AGENT_PID") or 0)
# Which agent that is (mate or lxqt), and the title of its password dialog.
POLKIT_AGENT = os.environ.get("QUORLEN_E2E_DESKTOP_AGENT", "mate")
AGENT_DIALOG = {"mate": "Authenticate", "lxqt": "Authentication Required"}.get(POLKIT_AGENT)
# The box LXQt's agent shows whenever a prompt ends without the owner's authorization.
AGENT_FAILURE_BOX = "Authorization Failed"


class DesktopAgent:
    """The real polkit agent session.sh registered for the login session: its dialog, found
    on the X server, read through the accessibility tree and answered on the X keyboard, as
    its user would. Its accessible is read with the client library's cache on: with the
    cache off, as for the program, a call into the agent's toolkit never returns."""

    def __init__(self):
        if not POLKIT_AGENT_PID:
            raise unittest.SkipTest("no desktop polkit agent runs in this session")

    def windows(self, title=AGENT_DIALOG):
        """The ids of the agent's mapped windows with this title (its password dialogs)."""
        return [wid for wid, shown in x11.mapped_windows()
                if shown == title and x11.process_id(wid) == POLKIT_AGENT_PID]

    def _accessible(self):
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == POLKIT_AGENT_PID:
                found = [w for w in atspi.windows(app) if atspi.name(w) == AGENT_DIALOG]
                return found[0] if found else None
        return None

    def dialog(self):
        """Waits for the agent's dialog and for the window manager to give it the focus, as
        it does with any new window; returns the dialog's accessible."""
        wid = atspi.wait_for("the agent's dialog", lambda: (self.windows() or [None])[0])
        atspi.wait_for("the dialog to have the focus", lambda: x11.active_window() == wid, 5)
        self.window = wid
        return atspi.wait_for("the dialog on the accessibility bus", self._accessible)

    def message(self, dialog):
        """The first text the dialog shows: the action's message from its policy."""
        return next(t for t in atspi.labels(dialog) if t)

    def type_password(self, dialog, password=None):
        """Types the test user's password (or the one given) and Return into the focused
        dialog. The password goes from this process's memory to the X server only: no
        argument, no file."""
        if password is None:
            password = atspi.TEST_PASSWORD
        if not password:
            raise AssertionError("the session gave no test password")
        field = atspi.find(dialog, Atspi.Role.PASSWORD_TEXT)
        atspi.wait_for("the focus in the password field", lambda: atspi.focused(field), 5)
        x11.type_text(password + "\n")

    def close_failure_box(self):
        """Closes the box LXQt's agent shows after a prompt that ended without the owner's
        authorization, with Return once the window manager has focused it, as its user
        would: polkit learns how the prompt ended only once it is closed."""
        wid = atspi.wait_for("the agent's failure box",
                             lambda: (self.windows(AGENT_FAILURE_BOX) or [None])[0])
        atspi.wait_for("the failure box to have the focus", lambda: x11.active_window() == wid, 5)
        atspi.key("Return")
        atspi.wait_for("the failure box to close", lambda: not self.windows(AGENT_FAILURE_BOX))

    def wait_closed(self):
        atspi.wait_for("the agent's dialog to close", lambda: not self.windows())


# ---- the program's window ----

ADD_DIALOG = "Add a device-only key"
NAME_FIELD = "Name (not a secret)"
SECRET_FIELD = "Master key or password"
STORE = "Store on this computer"


def fill_in(app, window, name, secret, set_name=False):
    """Opens the add dialog, types the name (or, with set_name, sets it over the
    accessibility bus: a name no key types, a new line among it) and the secret; returns the
    dialog."""
    atspi.press(window, ADD)
    dialog = atspi.alert(app)
    if atspi.name(dialog) != ADD_DIALOG:
        raise AssertionError(f"expected the add dialog, got {atspi.name(dialog)!r}")
    name_field = atspi.find(dialog, {Atspi.Role.TEXT, Atspi.Role.ENTRY}, NAME_FIELD)
    secret_field = atspi.find(dialog, Atspi.Role.PASSWORD_TEXT, SECRET_FIELD)
    if name:
        (atspi.set_text if set_name else atspi.type_text)(name_field, name)
        atspi.wait_for("the name", lambda: atspi.text(name_field) == name, 5)
    if secret:
        atspi.type_text(secret_field, secret)
    # The masked field never tells an accessibility client what it holds.
    if secret and atspi.text(secret_field) == secret:
        raise AssertionError("the masked field shows its text to accessibility clients")
    return dialog


def add_key(app, window, name, secret, set_name=False):
    """Adds a key through the add dialog, as the owner does, and waits until the window
    lists it: the only way a key the program can copy gets into the store."""
    before = entries(window).count(name)
    dialog = fill_in(app, window, name, secret, set_name)
    atspi.press(dialog, STORE)
    atspi.wait_gone(dialog)
    atspi.wait_for(f"{name!r} in the list", lambda: entries(window).count(name) > before)


def status_line(window):
    """The status line: the last label of the window in reading order."""
    return atspi.labels(window)[-1]


def wait_status(window, text, timeout=atspi.TIMEOUT):
    atspi.wait_for(f"the status line {text!r}", lambda: status_line(window) == text, timeout)


def entries(window):
    return atspi.items(atspi.combo_box(window))


class FlowTest(unittest.TestCase):
    """Starts and ends every test with an empty store, and starts the program on demand."""

    session = "normal"

    def setUp(self):
        self.store = SecretStore()
        self.store.clear()
        self.addCleanup(self.store.clear)

    def launch(self, program=None, env=None):
        """Starts the program (the installed one unless given, in env if given) and returns
        (run, app, main window) once the listing has filled the status line."""
        run = atspi.Program(program=program, env=env)
        # Cleanups run last first: the output is looked at once the program has ended.
        self.addCleanup(lambda: self.assertFalse(run.printed_typed_text(),
                                                 "the program printed text typed into it"))
        self.addCleanup(run.stop)
        app = run.application()
        window = atspi.window(app, TITLE)
        atspi.wait_for("the listing's status line", lambda: status_line(window))
        return run, app, window

    def agent(self, run, answer):
        agent = Agent(run.pid, answer)
        self.addCleanup(agent.stop)
        return agent

    def copy(self, window, agent, title, status):
        """Selects title, presses the copy button and waits for status; the agent must have
        been asked exactly once."""
        atspi.select_item(atspi.combo_box(window), title)
        before = len(agent.requests)
        atspi.press(window, COPY)
        wait_status(window, status)
        wait_requests(agent, before + 1)
        self.assertEqual(agent.requests[before:], [COPY_ACTION], "one request per copy")

    def add_copy_and_delete(self, label, secret):
        """Adds a key through the window, copies it and deletes it: the copy puts it on the
        clipboard, the delete empties the store, and the owner is asked once for each."""
        run, app, window = self.launch()
        add_key(app, window, label, secret)
        agent = self.agent(run, "password")
        self.copy(window, agent, label, COPIED)
        self.assertClipboardHolds(secret, "the copy reached the clipboard")
        atspi.press(window, DELETE)
        alert = atspi.alert(app)
        self.assertEqual(atspi.name(alert), "Permanently delete this device-only key?")
        atspi.press(alert, "Delete")
        wait_status(window, EMPTY_STORE)
        self.assertEqual(agent.requests, [COPY_ACTION, DELETE_ACTION])
        self.assertEqual(self.store.keys(), [])

    def assertClipboardHolds(self, secret, why):
        # Compared here, never shown: a failure must not print the secret.
        self.assertTrue(clipboard_text() == secret.encode(), why)
