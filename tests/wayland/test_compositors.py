"""The clipboard on headless sway and KWin, each with and without Xwayland.

The program starts with the compositor's session environment and stays on native Wayland
(only GNOME's session is sent through Xwayland); its own clear takes while another program
holds the focus. One compositor per test class; the cases are those of test_clipboard.py.
Run as an unprivileged user in private namespaces (run.sh).
"""

import time
import unittest

import bed as beds
import test_clipboard
from test_clipboard import COPIED, OTHER, KEY_C, ClipboardCase, state


class CompositorCase(ClipboardCase):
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

    def test_timer_clears_while_another_program_has_focus(self):
        probe = self.start_probe("wayland", 1)
        self.copy(probe, COPIED)
        copied = time.monotonic()
        other = self.focus_elsewhere(probe)
        probe.expect("cleared", timeout=25)
        self.assertGreater(time.monotonic() - copied, 19.0)
        self.assertFocusHeld(other)
        self.assertEqual(state(probe)["ours"], "0")
        self.assertNoSecret("20 s after the copy")
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)
        self.assertNoSecret("after the program exited")

    def test_sigterm_clears(self):
        probe = self.start_probe("wayland", 1)
        self.copy(probe, COPIED)
        other = self.focus_elsewhere(probe)
        self.assertEqual(probe.stop(), 0)
        self.assertFocusHeld(other)
        time.sleep(0.5)
        self.assertNoSecret("after SIGTERM")

    def test_another_programs_copy_survives_both_clears(self):
        probe = self.start_probe("wayland", 1)
        self.copy(probe, COPIED)
        self.focus_elsewhere(probe)
        self.bed.key(KEY_C)
        for _ in range(50):
            fields = state(probe)
            if fields["ours"] == "0":
                break
            time.sleep(0.1)
        self.assertEqual(fields["ours"], "0")
        probe.tell("clear")  # a delete attempt
        probe.expect("cleared")
        self.assertEqual(self.bed.paste("-n"), (0, OTHER.encode()))
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)
        self.assertEqual(self.bed.paste("-n"), (0, OTHER.encode()))

    def test_no_wl_copy_needed(self):
        probe = self.start_probe("wayland", 1, path="/nonexistent")
        self.copy(probe, COPIED)
        self.focus_elsewhere(probe)
        probe.tell("clear")
        probe.expect("cleared")
        self.assertNoSecret("after the clear without wl-copy")


def bed_case(name, bed_class, xwayland):
    return type(name, (CompositorCase,), {"bed_class": bed_class, "xwayland": xwayland})


SwayTest = bed_case("SwayTest", beds.SwayBed, False)
SwayXwaylandTest = bed_case("SwayXwaylandTest", beds.SwayBed, True)
KwinTest = bed_case("KwinTest", beds.KwinBed, False)
KwinXwaylandTest = bed_case("KwinXwaylandTest", beds.KwinBed, True)
del CompositorCase  # a base, not a test of its own

if __name__ == "__main__":
    unittest.main(verbosity=2)
