"""Adding a key through the add dialog, typed as a person types."""

import secrets
import string
import subprocess
import unittest

import atspi
import flows
from atspi import Atspi
from flows import ADD_DIALOG as DIALOG
from flows import STORE, fill_in
from sessions import also_in

DIALOG_TEXT = (
    "This key stays in this computer’s protected keyring. Nothing is uploaded. Keep your own "
    "recovery copy before continuing."
)
NOT_STORED = "Not stored"
LIMITS = "Provide a name up to 120 characters and a key up to 32 KB."
FIELD_ROLES = {Atspi.Role.TEXT, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT}


def sealed_head(name):
    """How the guard's sealed bytes of a key named name begin: a version byte (2), the
    name's length in UTF-8 (2 bytes, big-endian) and the name, which they bind. A 12-byte
    nonce, the secret's length of ciphertext and a 16-byte tag follow."""
    encoded = name.encode()
    return bytes([2]) + len(encoded).to_bytes(2, "big") + encoded


def sealed_length(name, secret):
    return len(sealed_head(name)) + 12 + len(secret.encode()) + 16


def random_key(length):
    """A key of ASCII letters and digits, different at every place, so that a key cut or
    moved anywhere reads back differently."""
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(length))


def paste(field, value):
    """Pastes value into field with the keyboard, from another program's clipboard, as a
    person pastes a long key; waits until the field has taken every character."""
    atspi._remember(value)
    source = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        source.stdin.write(value.encode())
        source.stdin.close()
        atspi.wait_for("the key on the clipboard", lambda: flows.clipboard_targets(), 5)
        atspi.focus(field)
        atspi.key("ctrl+v")
        # The masked field shows one mask character per character it holds.
        count = field.get_text_iface().get_character_count
        atspi.wait_for(f"{len(value)} characters in the field", lambda: count() == len(value),
                       10)
    finally:
        source.terminate()
        source.wait()


def fields_holding(app, value):
    """The text fields anywhere in the program that hold value."""
    return [f for f in atspi.descendants(app, FIELD_ROLES) if value and atspi.text(f) == value]


class AddKey(flows.FlowTest):
    @also_in("desktop")
    def test_a_typed_key_is_stored_exactly_and_listed(self):
        self.store.plant("planted first", b"planted")
        # Surrounding spaces belong to the name; the secret is never trimmed either.
        name = "  Recovery · key ’1’ "
        secret = " pä ss wörd € 42 "
        run, app, window = self.launch()
        self.assertEqual(flows.status_line(window), flows.count_text(1))

        dialog = fill_in(app, window, name, secret)
        self.assertEqual([t for t in atspi.labels(dialog) if t], [DIALOG, DIALOG_TEXT])
        self.assertCountEqual(atspi.buttons(dialog), ["Cancel", STORE])
        atspi.press(dialog, STORE)
        atspi.wait_gone(dialog)
        flows.wait_status(window, flows.count_text(2))
        self.assertCountEqual(flows.entries(window), ["planted first", name])

        stored = [k for k in self.store.keys() if k.label == name]
        self.assertEqual(len(stored), 1, self.store.keys())
        item = stored[0]
        self.assertRegex(item.attributes["account"], flows.UUID)
        self.assertEqual(item.attributes["service"], flows.SERVICE)
        self.assertEqual(item.attributes["synchronizable"], "false")
        # The store holds the guard's sealed bytes, never the typed key; a copy gives the
        # key back exactly, surrounding spaces and all.
        stored_bytes = self.store.secret(item)
        self.assertEqual((stored_bytes[:len(sealed_head(name))], len(stored_bytes)),
                         (sealed_head(name), sealed_length(name, secret)),
                         "the stored bytes are not sealed bytes of the typed key's length")
        self.assertFalse(secret.encode() in stored_bytes or secret.strip().encode() in stored_bytes,
                         "the store holds the typed key")
        agent = self.agent(run, "password")
        self.copy(window, agent, name, flows.COPIED)
        self.assertClipboardHolds(secret, "the copy gives back the typed key exactly")
        self.assertEqual([atspi.name(w) for w in atspi.windows(app)], [flows.TITLE],
                         "the dialog has gone")
        self.assertEqual(fields_holding(app, secret), [])

        # A second key under the same name is a key of its own.
        dialog = fill_in(app, window, name, "another secret")
        atspi.press(dialog, STORE)
        atspi.wait_gone(dialog)
        flows.wait_status(window, flows.count_text(3))
        self.assertEqual(flows.entries(window).count(name), 2)
        accounts = {k.attributes["account"] for k in self.store.keys() if k.label == name}
        self.assertEqual(len(accounts), 2)

    def test_refused_or_cancelled_entries_store_nothing(self):
        cases = [
            # (what, name, secret, how the dialog ends, alert text or None, stored)
            ("Cancel", "Kept back", "cancel-secret-1", "Cancel", None, False),
            ("Return presses Cancel", "Entered", "return-secret-2", "Return", None, False),
            ("name of 121 characters", "n" * 121, "long-name-secret-3", STORE, LIMITS, False),
            ("119 characters and two spaces", "s" * 119 + "  ", "spaces-secret-4", STORE,
             LIMITS, False),
            ("name of white space only", "   ", "blank-secret-5", STORE, LIMITS, False),
            ("no secret", "No secret", "", STORE, LIMITS, False),
            ("name of exactly 120 characters", "m" * 120, "fits-secret-6", STORE, None, True),
        ]
        run, app, window = self.launch()
        stored = 0
        for what, name, secret, ending, alert_text, accepted in cases:
            with self.subTest(what):
                status_before = flows.status_line(window)
                dialog = fill_in(app, window, name, secret)
                if ending == "Return":
                    atspi.key("Return")
                else:
                    atspi.press(dialog, ending)
                atspi.wait_gone(dialog)
                if alert_text is not None:
                    alert = atspi.alert(app)
                    self.assertEqual(atspi.name(alert), NOT_STORED)
                    self.assertEqual([t for t in atspi.labels(alert) if t],
                                     [NOT_STORED, alert_text])
                    self.assertEqual(atspi.buttons(alert), ["OK"])
                    self.assertEqual(fields_holding(app, secret), [])
                    atspi.press(alert, "OK")
                    atspi.wait_gone(alert)
                if accepted:
                    stored += 1
                    flows.wait_status(window, flows.count_text(stored))
                    self.assertIn(name, flows.entries(window))
                else:
                    self.assertEqual(flows.status_line(window), status_before)
                self.assertEqual(len(self.store.keys()), stored)
                self.assertEqual([atspi.name(w) for w in atspi.windows(app)], [flows.TITLE])
                self.assertEqual(fields_holding(app, secret), [])

    def test_a_pasted_key_is_stored_whole_or_refused_never_cut(self):
        run, app, window = self.launch()
        agent = self.agent(run, "password")
        cases = [
            # (what, the key, stored)
            ("40,000 characters", random_key(40000), False),
            # Past the 32,767 characters a text field keeps by default, within 32 KB.
            ("32,768 characters, the limit", random_key(32768), True),
        ]
        for what, key, accepted in cases:
            with self.subTest(what):
                name = f"pasted {len(key)}"
                dialog = fill_in(app, window, name, "")
                paste(atspi.find(dialog, Atspi.Role.PASSWORD_TEXT, flows.SECRET_FIELD), key)
                atspi.press(dialog, STORE)
                atspi.wait_gone(dialog)
                if accepted:
                    atspi.wait_for(f"{name!r} in the list", lambda: name in flows.entries(window))
                    self.copy(window, agent, name, flows.COPIED)
                    self.assertClipboardHolds(key, "the copy gives back the pasted key whole")
                else:
                    alert = atspi.alert(app)
                    self.assertEqual([t for t in atspi.labels(alert) if t], [NOT_STORED, LIMITS])
                    atspi.press(alert, "OK")
                    atspi.wait_gone(alert)
                    self.assertNotIn(name, flows.entries(window))
                self.assertEqual([k.label for k in self.store.keys()],
                                 [name] if accepted else [])


if __name__ == "__main__":
    unittest.main()
