"""The add dialog's key field as other programs of the owner's user meet it: a listener on
the accessibility bus, an input method of their own, and a writer over the accessibility
bus. Each test types, pastes and edits a key as the owner does, shows that the other
program got nothing of it and put nothing into it, and copies the key back to show that
what was stored is exactly what the owner entered.

The other programs' tools are in attacks/; they keep what they receive in memory and
answer only whether it held a key, so no key is ever printed or written.
"""

import json
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

import atspi  # noqa: E402
import flows  # noqa: E402
import x11  # noqa: E402
from flows import COPIED  # noqa: E402
from test_add import LIMITS, NOT_STORED  # noqa: E402
from test_attacks import source, tool  # noqa: E402
from test_guard import fresh_secret  # noqa: E402

NAME_ROLES = {Atspi.Role.TEXT, Atspi.Role.ENTRY}


class Attacker:
    """One of the other program's tools, run as a process of its own that answers JSON
    lines (see attacks/atspi_listener.py and attacks/ibus_standin.py)."""

    def __init__(self, test, script, *args):
        self.process = subprocess.Popen([sys.executable, source(script), *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def check(self, typed):
        return self.ask("check " + json.dumps(typed))

    def settled(self, counter):
        """Waits until the count the tool answers to `counter` stops growing."""
        last = [-1]

        def still():
            now = next(iter(self.ask(counter).values()))
            done = now == last[0]
            last[0] = now
            return done

        atspi.wait_for("the other program to hear everything", still, interval=0.4)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Clipboard:
    """Another program's text on the clipboard while the block runs (xclip serves it)."""

    def __init__(self, text):
        self.text = text

    def __enter__(self):
        self.process = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "0"],
                                        stdin=subprocess.PIPE)
        self.process.stdin.write(self.text.encode())
        self.process.stdin.close()
        atspi.wait_for("the clipboard", lambda: flows.clipboard_text() == self.text.encode(), 5)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(5)
        return False


class KeyField(flows.FlowTest):
    def open_add_dialog(self, app, window):
        atspi.press(window, flows.ADD)
        dialog = atspi.alert(app)
        name_field = atspi.find(dialog, NAME_ROLES, flows.NAME_FIELD)
        # The key field is found by its role and its name, as a screen reader finds it.
        field = atspi.find(dialog, Atspi.Role.PASSWORD_TEXT, flows.SECRET_FIELD)
        return dialog, name_field, field

    def enter_and_edit(self, field):
        """Types a key, replaces it by a pasted one and edits that in place, as the owner
        does; returns (each text that went in, the field's final text)."""
        typed = fresh_secret("typed-")
        atspi.type_text(field, typed)
        pasted = fresh_secret("pasted-") + fresh_secret("")
        atspi._remember(pasted)
        with Clipboard(pasted):
            atspi.key("ctrl+a")
            atspi.key("ctrl+v")
            atspi.wait_for("the paste", lambda: characters(field) == len(pasted), 5)
        for k in ("Left", "Left", "BackSpace"):
            atspi.key(k)
        inserted = "Zq7"
        x11.type_text(inserted)
        final = pasted[:-3] + inserted + pasted[-2:]
        atspi._remember(final)
        atspi.wait_for("the edit", lambda: characters(field) == len(final), 5)
        return [typed, pasted, inserted, final], final

    def store_and_copy_back(self, run, dialog, window, name, expected):
        """Stores the dialog and copies the key back: the clipboard must hold `expected`."""
        atspi.press(dialog, flows.STORE)
        atspi.wait_gone(dialog)
        atspi.wait_for(f"{name!r} in the list", lambda: name in flows.entries(window))
        agent = self.agent(run, "password")
        self.copy(window, agent, name, COPIED)
        self.assertClipboardHolds(expected, "the stored key is not the one the owner entered")

    def test_the_accessibility_bus_learns_the_key_fields_name_role_and_length_only(self):
        run, app, window = self.launch()
        dialog, name_field, field = self.open_add_dialog(app, window)
        atspi.type_text(name_field, "listened to")
        atspi.wait_for("the typed name", lambda: atspi.text(name_field) == "listened to", 5)
        # Listening from here: a keystroke listener slows every key Qt's bridge forwards,
        # and the name field (not secret) may then miss some.
        listener = Attacker(self, "atspi_listener.py")
        listener.ask("ready?")
        entered, final = self.enter_and_edit(field)

        # A reader gets one mask character per character, and no way to write.
        text = field.get_text_iface()
        shown = text.get_text(0, -1)
        self.assertEqual(len(shown), len(final))
        self.assertEqual(len(set(shown)), 1)
        self.assertNotIn(shown[0], final)
        self.assertNotIn("EditableText", field.get_interfaces())

        listener.settled("count")
        heard = listener.check(entered)
        for what, verdict in zip(("typed", "pasted", "inserted", "final"), heard["verdicts"]):
            with self.subTest(what):
                self.assertFalse(verdict["characters_in_order"], "an event carried the key")
                self.assertFalse(verdict["keystrokes_in_order"], "keystrokes carried the key")
        # The listener did hear the field: its edits arrive as mask characters.
        inserts = [v for k, v in heard["by_type"].items()
                   if k.startswith("object:text-changed:insert [password text")]
        self.assertTrue(inserts, "the field sent no insert event")
        self.store_and_copy_back(run, dialog, window, "listened to", final)

    def test_writes_over_the_accessibility_bus_leave_the_key_field_as_the_owner_left_it(self):
        run, app, window = self.launch()
        chosen = fresh_secret("chosen-")

        def write_all(field):
            for call in (lambda: Atspi.EditableText.set_text_contents(field, chosen),
                         lambda: Atspi.EditableText.insert_text(field, 0, chosen, len(chosen)),
                         lambda: Atspi.EditableText.paste_text(field, 0),
                         lambda: Atspi.EditableText.delete_text(field, 0, 2),
                         lambda: Atspi.EditableText.cut_text(field, 0, 2)):
                try:
                    call()
                except GLib.Error:
                    pass  # refused outright: as good

        # An empty field written to, then Store: nothing of the other program's is stored.
        dialog, name_field, field = self.open_add_dialog(app, window)
        atspi.type_text(name_field, "written to")
        with Clipboard(chosen):
            write_all(field)
        self.assertEqual(characters(field), 0)
        atspi.press(dialog, flows.STORE)
        atspi.wait_gone(dialog)
        alert = atspi.alert(app)
        self.assertEqual([t for t in atspi.labels(alert) if t], [NOT_STORED, LIMITS])
        atspi.press(alert, "OK")
        atspi.wait_gone(alert)
        self.assertEqual(self.store.keys(), [])

        # The owner's key, written to after it was entered: it stays the owner's.
        dialog, name_field, field = self.open_add_dialog(app, window)
        atspi.type_text(name_field, "written to")
        _, final = self.enter_and_edit(field)
        with Clipboard(chosen):
            write_all(field)
        self.assertEqual(characters(field), len(final))
        self.store_and_copy_back(run, dialog, window, "written to", final)

    def test_an_input_method_of_another_program_gets_nothing_of_the_key_and_puts_nothing_in(self):
        # Qt's IBus client wants an ibus-daemon on PATH, and follows the user's address file.
        bindir = tool("bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "ibus-daemon"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "ibus-daemon"), 0o755)
        with open("/etc/machine-id") as f:
            machine = f.read().strip()
        number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
        config = os.environ.get("XDG_CONFIG_HOME", os.path.expanduser("~/.config"))
        address_file = os.path.join(config, "ibus", "bus", f"{machine}-unix-{number}")
        daemon = Attacker(self, "ibus_standin.py", address_file)
        self.assertEqual(daemon.process.stdout.readline().strip(), "ready")
        env = dict(os.environ, QT_IM_MODULE="ibus", PATH=bindir + ":" + os.environ["PATH"])
        run, app, window = self.launch(env=env)
        dialog, name_field, field = self.open_add_dialog(app, window)

        # The name field, which is not secret, still works with the input method.
        atspi.type_text(name_field, "imputed")
        daemon.settled("count")
        self.assertTrue(daemon.check(["imputed"])["verdicts"][0]["characters_in_order"],
                        "the name field no longer talks to the input method")
        entered, final = self.enter_and_edit(field)
        daemon.settled("count")
        for what, verdict in zip(("typed", "pasted", "inserted", "final"),
                                 daemon.check(entered)["verdicts"]):
            with self.subTest(what):
                self.assertFalse(verdict["characters_in_order"], "a call carried the key")

        # What the input method sends into the focused field: a commit, a key, a Return.
        daemon.ask("commit agent")
        daemon.ask(f"forward {ord('Q')}")
        daemon.ask("forward 65293")
        # What must not happen cannot be waited for: the signals get a second to arrive.
        time.sleep(1)
        self.assertEqual(characters(field), len(final))
        self.assertIn(flows.ADD_DIALOG, [atspi.name(w) for w in atspi.windows(app)],
                      "a forwarded Return closed the dialog")
        self.store_and_copy_back(run, dialog, window, "imputed", final)


def characters(field):
    return field.get_text_iface().get_character_count()


if __name__ == "__main__":
    import unittest

    unittest.main()
