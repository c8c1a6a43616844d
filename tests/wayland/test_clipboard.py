"""The clipboard on a GNOME Wayland session: who gets the key, and every clear.

One headless mutter for the whole run. The program (wayland_clipboard_probe) starts with a
GNOME Wayland session's environment and chooses its platform itself; another program
(wayland_focus_window, native Wayland or X) holds the keyboard focus and pastes as the user
does. Other programs read with wl-paste and xclip. The secret is test data; failures give
sizes and types, never the bytes.
"""

import os
import subprocess
import time
import unittest

from bed import Bed

BUILD = os.environ["QUORLEN_BUILD"]
PROBE = os.path.join(BUILD, "tests", "wayland", "wayland_clipboard_probe")
FOCUS = os.path.join(BUILD, "tests", "wayland", "wayland_focus_window")
# The same test value as in clipboard_probe.cpp.
SECRET = "wayland-probe-\u00e9\u20ac-secret".encode()
OTHER = "the user's own text"
# Through Xwayland only the focused program is served; on native Wayland anyone can read.
COPIED = {
    "xcb": "copied Copied for 20 seconds. Paste only into the intended trusted app.",
    "wayland": "copied Copied for 20 seconds. Other programs on this desktop can read the "
               "clipboard meanwhile: paste only into the intended trusted app.",
}
CANNOT = ("copied Copied. This session cannot clear the clipboard: clear it yourself "
          "after pasting.")
REFUSED_XCLIP = "status 1 other program asked for the key and was refused (xclip)."
MARKERS = (b"text/plain", b"text/plain;charset=utf-8", b"org.nspasteboard.ConcealedType",
           b"org.nspasteboard.TransientType", b"x-kde-passwordManagerHint")
KEY_K, KEY_C, KEY_V = 0x6B, 0x63, 0x76
PASTED_KEY = "pasted len=%d match=1" % len(SECRET)

bed = None


def setUpModule():
    global bed
    bed = Bed()
    try:
        bed.start()
    except Exception:
        bed.stop()
        raise


def tearDownModule():
    bed.stop()


def state(probe):
    probe.tell("state")
    fields = dict(f.split("=") for f in probe.expect("state ").split()[1:])
    return fields


def xclip():
    """What an X client without the focus reads: (exit status, bytes)."""
    run = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=bed.env(),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
    return run.returncode, run.stdout


class ClipboardCase(unittest.TestCase):
    # The bed as the program finds it: the platform it takes there, and whether the marker
    # types reach Wayland clients.
    platform = "xcb"
    markers = True

    def tearDown(self):
        for child in bed.children:
            child.stop()
        bed.children.clear()

    def assertNoSecret(self, when, window=None):
        """Neither the focused `window` (whom the key would be handed) nor wl-paste reads it."""
        if window is not None:
            self.assertNotEqual(self.paste_in(window), PASTED_KEY, f"{when}: pasted the key")
        rc, out = bed.paste("-n")
        self.assertIsNotNone(rc, f"{when}: the clipboard lists types whose read hangs")
        self.assertFalse(SECRET in out, f"{when}: the secret is on the clipboard")

    def assertOtherText(self):
        """The clipboard holds the other program's text (failures tell only its size)."""
        rc, out = bed.paste("-n")
        self.assertTrue((rc, out) == (0, OTHER.encode()), f"read {rc}, {len(out)} bytes")

    def start_probe(self, can_clear=1, **env):
        probe = bed.spawn([PROBE], bed.env(**env), stdin=True)
        self.assertEqual(probe.expect("ready"),
                         f"ready platform={self.platform} canClear={can_clear}")
        return probe

    def copy(self, probe, status=None):
        """The user presses K in the program's window: the copy is on the clipboard."""
        for _ in range(50):
            if state(probe)["active"] == "1":
                break
            time.sleep(0.1)
        bed.key(KEY_K)
        self.assertEqual(probe.expect("copied"), status or COPIED[self.platform])
        # A compositor's bridge offers an X selection to Wayland clients once it has asked
        # for its types, a moment after the copy.
        for _ in range(30):
            rc, types = bed.paste("-l")
            if rc == 0:
                break
            time.sleep(0.1)
        self.assertEqual(rc, 0)
        listed = types.split(b"\n")
        # sway's bridge passes on only the types with a '/' in their name.
        for marker in MARKERS if self.markers else MARKERS[:2]:
            self.assertIn(marker, listed, f"{marker!r} missing from {types!r}")

    def focus_elsewhere(self, probe, platform="wayland"):
        """Another program takes the focus and keeps it; it knows the key to tell a paste."""
        other = bed.spawn([FOCUS, OTHER], bed.env(QT_QPA_PLATFORM=platform), stdin=True)
        other.tell(SECRET.decode())
        other.expect("focused")
        for _ in range(50):
            if state(probe)["active"] == "0":
                return other
            time.sleep(0.1)
        self.fail("the program kept the focus")

    def paste_in(self, window):
        """The user pastes into `window` (V): its "pasted len=N match=0|1" line. On mutter
        wl-copy and wl-paste take the focus for a moment, and a key pressed while it comes
        back is lost: pressed again then."""
        window.drain()
        for _ in range(3):
            bed.key(KEY_V)
            try:
                return window.expect("pasted", timeout=3)
            except AssertionError:
                pass
        self.fail(f"the window did not paste; saw {window.seen}")

    def later_status(self, probe, settle):
        """The status lines other than the copied line that the program showed until `settle`
        seconds from now."""
        time.sleep(settle)
        copied = COPIED[self.platform].replace("copied", "status", 1)
        return [line for line in probe.drain() if line.startswith("status ") and line != copied]

    def assertFocusHeld(self, other):
        """Nothing took the focus from the other program since it got it."""
        seen = other.drain()
        self.assertNotIn("unfocused", seen[seen.index("focused"):], seen)

    def wait_not_ours(self, probe):
        """The program stops saying "still ours" once another program has copied."""
        for _ in range(50):
            fields = state(probe)
            if fields["ours"] == "0":
                return fields
            time.sleep(0.1)
        self.fail("the program still counts the clipboard as holding its copy")

    # The cases every bed runs, on the platform the program takes there.

    def check_who_reads_the_copy(self):
        """The program the user pastes into gets the key, native or X. Through Xwayland
        nobody else does: a read through the compositor's bridge while the program or
        another X program has the focus, and an X client without the focus, get nothing, and
        the latter is named at the clear. On native Wayland wl-paste reads it, as the copied
        line says (KWin hands the clipboard to X clients only while one has the focus: xclip
        gets nothing there)."""
        gated = self.platform == "xcb"

        def wl_paste_reads(when):
            rc, out = bed.paste("-n")
            if gated:
                self.assertTrue(out == b"", f"{when}: wl-paste read {len(out)} bytes")
            else:
                self.assertTrue((rc, out) == (0, SECRET),
                                f"{when}: wl-paste read {len(out)} bytes")

        probe = self.start_probe()
        self.copy(probe)
        wl_paste_reads("the program focused")
        if bed.display is not None:
            rc, out = xclip()
            self.assertFalse(SECRET in out, "xclip read the key")
        other = self.focus_elsewhere(probe)
        self.assertEqual(self.paste_in(other), PASTED_KEY)
        if bed.display is not None:
            other.stop()
            other = self.focus_elsewhere(probe, "xcb")
            self.assertEqual(self.paste_in(other), PASTED_KEY)
            wl_paste_reads("an X window focused")
        probe.tell("clear")
        probe.expect("cleared")
        named = [REFUSED_XCLIP] if gated and bed.display is not None else []
        self.assertEqual(self.later_status(probe, 0.5), named)
        self.assertNoSecret("after the clear", other)

    def check_timer_clears_while_another_program_has_focus(self):
        probe = self.start_probe()
        self.copy(probe)
        copied = time.monotonic()
        other = self.focus_elsewhere(probe)
        probe.expect("cleared", timeout=25)
        self.assertGreater(time.monotonic() - copied, 19.0)
        self.assertFocusHeld(other)
        fields = state(probe)
        self.assertEqual((fields["active"], fields["ours"]), ("0", "0"))
        self.assertNoSecret("20 s after the copy", other)
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)  # mutter would republish a copy it kept once the owner has gone
        self.assertNoSecret("after the program exited", other)

    def check_another_programs_copy_survives_both_clears(self):
        probe = self.start_probe()
        self.copy(probe)
        other = self.focus_elsewhere(probe)
        bed.key(KEY_C)
        other.expect("copied")
        fields = self.wait_not_ours(probe)
        self.assertNotEqual(fields["count"], fields["recorded"])
        probe.tell("clear")  # a delete attempt
        probe.expect("cleared")
        self.assertOtherText()
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)
        self.assertOtherText()

    def check_sigterm_clears(self):
        probe = self.start_probe()
        self.copy(probe)
        other = self.focus_elsewhere(probe)
        self.assertEqual(probe.stop(), 0)
        self.assertIn("exited", probe.seen + [probe.expect("exited")])
        self.assertFocusHeld(other)
        time.sleep(0.5)
        self.assertNoSecret("after SIGTERM", other)


class XwaylandTest(ClipboardCase):
    """The program finds Xwayland and runs through it: only the focused program is served,
    and every clear takes."""

    def test_who_reads_the_copy(self):
        self.check_who_reads_the_copy()

    def test_timer_clears_while_another_program_has_focus(self):
        self.check_timer_clears_while_another_program_has_focus()

    def test_another_programs_copy_survives_both_clears(self):
        self.check_another_programs_copy_survives_both_clears()

    def test_sigterm_clears(self):
        self.check_sigterm_clears()


class NativeWaylandTest(ClipboardCase):
    """No X display for the program: it stays on Wayland and clears with wl-copy if it can."""

    platform = "wayland"

    def test_wl_copy_clears_while_another_program_has_focus(self):
        probe = self.start_probe(x11=False)
        self.copy(probe)
        other = self.focus_elsewhere(probe)
        probe.tell("clear")
        probe.expect("cleared")
        self.assertEqual(state(probe)["ours"], "0")
        self.assertNoSecret("after the clear", other)
        self.assertEqual(probe.stop(), 0)
        time.sleep(0.5)
        self.assertNoSecret("after the program exited", other)

    def test_another_programs_copy_is_not_cleared_by_wl_copy(self):
        probe = self.start_probe(x11=False)
        self.copy(probe)
        self.focus_elsewhere(probe)
        bed.key(KEY_C)
        self.wait_not_ours(probe)
        probe.tell("clear")
        probe.expect("cleared")
        self.assertOtherText()

    def test_without_wl_copy_the_status_line_says_it_cannot_clear(self):
        probe = self.start_probe(0, x11=False, path="/nonexistent")
        self.copy(probe, status=CANNOT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
