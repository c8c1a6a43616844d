"""The clipboard on headless sway and KWin, each with and without Xwayland.

The program starts with the compositor's session environment and stays on native Wayland
(only GNOME's session is sent through Xwayland); its own clear takes while another program
holds the focus. One compositor per test class; the cases are those of test_clipboard.py.
ClipmanTest runs clipman, a clipboard manager that keeps a history, on sway.
Run as an unprivileged user in private namespaces (run.sh).
"""

import json
import os
import time
import unittest

import bed as beds
import test_clipboard
from test_clipboard import COPIED, KEY_K, SECRET, ClipboardCase, state


class BedCase(ClipboardCase):
    """One compositor for the test class."""

    bed_class = None
    xwayland = False

    @classmethod
    def setUpClass(cls):
        cls.bed = cls.bed_class(cls.xwayland)
        try:
            cls.bed.start()
        except Exception:
            cls.bed.stop()
            raise
        test_clipboard.bed = cls.bed  # the helpers of ClipboardCase use the module's bed

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()


class CompositorCase(BedCase):
    def test_timer_clears_while_another_program_has_focus(self):
        self.check_timer_clears_while_another_program_has_focus("wayland")

    def test_sigterm_clears(self):
        self.check_sigterm_clears("wayland")

    def test_another_programs_copy_survives_both_clears(self):
        self.check_another_programs_copy_survives_both_clears("wayland")

    def test_no_wl_copy_needed(self):
        probe = self.start_probe("wayland", 1, path="/nonexistent")
        self.copy(probe, COPIED)
        self.focus_elsewhere(probe)
        probe.tell("clear")
        probe.expect("cleared")
        self.assertNoSecret("after the clear without wl-copy")


class ClipmanTest(BedCase):
    """clipman 1.2 as its users run it: it stores every text copied and serves it again itself
    with wl-copy at once, so the clipboard the program clears at 20 s is the manager's."""

    bed_class = beds.SwayBed

    def history_holds_secret(self, path):
        """Whether the manager's history holds the key; compared, never shown."""
        try:
            with open(path, encoding="utf-8") as f:
                return SECRET.decode() in json.load(f)
        except (OSError, ValueError):
            return False

    def test_key_taken_off_after_the_clear_and_the_manager_reported(self):
        history = os.path.join(self.bed.work, "clipman.json")
        self.bed.spawn(["wl-paste", "--type", "text", "--watch", "clipman", "store",
                        "--histpath=" + history], self.bed.env(x11=False))
        probe = self.start_probe("wayland", 1)
        for _ in range(50):
            if state(probe)["active"] == "1":
                break
            time.sleep(0.1)
        self.bed.key(KEY_K)
        self.assertEqual(probe.expect("copied"), COPIED)
        # The manager has the key when it serves it itself (without the marker types) and
        # has written it down; without that this bed would prove nothing.
        for _ in range(50):
            rc, types = self.bed.paste("-l")
            if b"org.nspasteboard.ConcealedType" not in types and \
                    self.history_holds_secret(history):
                break
            time.sleep(0.1)
        self.assertNotIn(b"org.nspasteboard.ConcealedType", types, "clipman took no copy")
        self.assertTrue(self.bed.paste("-n") == (0, SECRET), "clipman does not serve the key")
        self.focus_elsewhere(probe)
        probe.expect("cleared", timeout=25)
        status = probe.expect("status ", timeout=3)
        self.assertTrue(status.startswith("status A clipboard manager served the key again"), status)
        self.assertIn("keeps copies in its history", status)
        time.sleep(2)
        self.assertNoSecret("2 s after the clear")
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)
        self.assertNoSecret("after the program exited")


def bed_case(name, bed_class, xwayland):
    return type(name, (CompositorCase,), {"bed_class": bed_class, "xwayland": xwayland})


SwayTest = bed_case("SwayTest", beds.SwayBed, False)
SwayXwaylandTest = bed_case("SwayXwaylandTest", beds.SwayBed, True)
KwinTest = bed_case("KwinTest", beds.KwinBed, False)
KwinXwaylandTest = bed_case("KwinXwaylandTest", beds.KwinBed, True)
del BedCase, CompositorCase  # bases, not tests of their own

if __name__ == "__main__":
    unittest.main(verbosity=2)
