"""The clipboard on headless sway and KWin, each with and without Xwayland.

The program starts with the compositor's session environment and chooses its platform
itself: through Xwayland on sway when it runs one (only the focused program is served there),
native Wayland on sway without it and on KWin with or without it (anyone can read there, and
the copied line says so). One compositor per test class; the cases are those of
test_clipboard.py. The Clipman classes run clipman, a clipboard manager that keeps a
history, on sway with and without Xwayland.
Run as an unprivileged user in private namespaces (run.sh).
"""

import json
import os
import time
import unittest

import bed as beds
import test_clipboard
from test_clipboard import COPIED, KEY_K, PASTED_KEY, SECRET, ClipboardCase, state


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
    def test_who_reads_the_copy(self):
        self.check_who_reads_the_copy()

    def test_timer_clears_while_another_program_has_focus(self):
        self.check_timer_clears_while_another_program_has_focus()

    def test_sigterm_clears(self):
        self.check_sigterm_clears()

    def test_another_programs_copy_survives_both_clears(self):
        self.check_another_programs_copy_survives_both_clears()

    def test_no_wl_copy_needed(self):
        probe = self.start_probe(path="/nonexistent")
        self.copy(probe)
        other = self.focus_elsewhere(probe)
        probe.tell("clear")
        probe.expect("cleared")
        self.assertNoSecret("after the clear without wl-copy", other)


class ClipmanCase(BedCase):
    """clipman 1.2 as its users run it: it reads every text copied, stores it and serves it
    again itself with wl-copy at once. On native Wayland it gets the key, and the program
    finds it served again after the clear and says so; through Xwayland its read comes
    as sway's bridge while the program has the focus and is refused, so it keeps nothing; the
    program names no one then, as it never names the compositor's bridge."""

    def history_holds_secret(self, path):
        """Whether the manager's history holds the key; compared, never shown."""
        try:
            with open(path, encoding="utf-8") as f:
                return SECRET.decode() in json.load(f)
        except (OSError, ValueError):
            return False

    def test_manager_and_the_clear(self):
        gated = self.platform == "xcb"
        history = os.path.join(self.bed.work, "clipman.json")
        self.bed.spawn(["wl-paste", "--type", "text", "--watch", "clipman", "store",
                        "--histpath=" + history], self.bed.env(x11=False))
        probe = self.start_probe()
        for _ in range(50):
            if state(probe)["active"] == "1":
                break
            time.sleep(0.1)
        self.bed.key(KEY_K)
        self.assertEqual(probe.expect("copied"), COPIED[self.platform])
        # Natively the manager takes the copy over (it serves it without the marker types)
        # within half a second and writes it down; without that this bed would prove nothing.
        # Through Xwayland it has had that time and more to try.
        for _ in range(30):
            rc, types = self.bed.paste("-l")
            taken = b"org.nspasteboard.ConcealedType" not in types
            if not gated and taken and self.history_holds_secret(history):
                break
            time.sleep(0.1)
        self.assertEqual(self.history_holds_secret(history), not gated)
        self.assertEqual(state(probe)["ours"], "1" if gated else "0")
        other = self.focus_elsewhere(probe)
        self.assertEqual(self.paste_in(other), PASTED_KEY)
        probe.tell("clear")
        probe.expect("cleared")
        if gated:
            # Nothing named, for as long as the program would watch for a restored copy.
            self.assertEqual(self.later_status(probe, 2.5), [])
        else:
            status = probe.expect("status A clipboard manager served the key again", timeout=3)
            self.assertIn("keeps copies in its history", status)
            time.sleep(2)
        self.assertNoSecret("2 s after the clear", other)
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)
        self.assertNoSecret("after the program exited", other)
        self.assertEqual(self.history_holds_secret(history), not gated)


def bed_case(name, base, bed_class, xwayland, platform, markers=True):
    return type(name, (base,), {"bed_class": bed_class, "xwayland": xwayland,
                                "platform": platform, "markers": markers})


# The beds: the compositor, whether it runs Xwayland, the platform the program takes there,
# and whether Wayland clients see the marker types (sway's bridge passes on only types with a
# '/' in their name).
SwayTest = bed_case("SwayTest", CompositorCase, beds.SwayBed, False, "wayland")
SwayXwaylandTest = bed_case("SwayXwaylandTest", CompositorCase, beds.SwayBed, True, "xcb",
                            markers=False)
KwinTest = bed_case("KwinTest", CompositorCase, beds.KwinBed, False, "wayland")
KwinXwaylandTest = bed_case("KwinXwaylandTest", CompositorCase, beds.KwinBed, True, "wayland")
ClipmanTest = bed_case("ClipmanTest", ClipmanCase, beds.SwayBed, False, "wayland")
ClipmanXwaylandTest = bed_case("ClipmanXwaylandTest", ClipmanCase, beds.SwayBed, True, "xcb",
                               markers=False)
del BedCase, CompositorCase, ClipmanCase  # bases, not tests of their own

if __name__ == "__main__":
    unittest.main(verbosity=2)
