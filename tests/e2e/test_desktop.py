"""Copy and delete on a desktop as people run it: a window manager decides focus and
placement, and the desktop's own polkit agent asks for the password in a dialog of its own,
which the owner answers by typing."""

import time
import unittest

import atspi
import flows
import x11
from flows import COPIED, not_copied

# A key the program stored is named in the prompt; one planted without sealed bytes cannot be
# verified, and its delete's prompt says what it always said.
COPY_MESSAGE = "Copy the Quorlen key \u201conly key\u201d for 20 seconds"
DELETE_MESSAGE = "Delete a device-only Quorlen key"


class DesktopAgent(flows.FlowTest):
    session = "desktop"

    def setUp(self):
        super().setUp()
        self.agent_dialogs = flows.DesktopAgent()
        self.manager = x11.ClipboardManager()
        self.addCleanup(self.manager.stop)

    def test_a_copy_typed_into_the_agent_clears_at_20_s_under_a_focused_prompt(self):
        secret = "desktop-copy ✓ 7"
        run, app, window = self.launch()
        flows.add_key(app, window, "only key", secret)
        atspi.select_item(atspi.combo_box(window), "only key")

        atspi.press(window, flows.COPY)
        dialog = self.agent_dialogs.dialog()
        self.assertEqual(self.agent_dialogs.message(dialog), COPY_MESSAGE)
        self.agent_dialogs.type_password(dialog)
        flows.wait_status(window, COPIED)
        copied_at = time.monotonic()
        self.agent_dialogs.wait_closed()
        self.assertClipboardHolds(secret, "the authenticated copy reached the clipboard")

        # A second copy's prompt, left open, holds the focus while the first copy's time
        # runs out: the clear does not wait for the program to be focused again.
        atspi.press(window, flows.COPY)
        self.agent_dialogs.dialog()
        atspi.wait_for("the clipboard to be cleared", flows.clipboard_empty, 30, 0.25)
        elapsed = time.monotonic() - copied_at
        self.assertGreater(elapsed, 18.5, "cleared early")
        self.assertLess(elapsed, 23.0, "cleared late")
        self.assertEqual(x11.active_window(), self.agent_dialogs.window,
                         "the prompt kept the focus")

        atspi.key("Escape")
        flows.wait_status(window, not_copied(-128))
        self.agent_dialogs.wait_closed()
        self.assertTrue(flows.clipboard_empty(), "a cancelled copy put nothing on the clipboard")

    def test_a_delete_typed_into_the_agent_removes_only_that_key(self):
        self.store.plant("keep me", b"kept-secret")
        doomed = self.store.plant("delete me", b"doomed-secret")
        run, app, window = self.launch()
        atspi.select_item(atspi.combo_box(window), "delete me")
        atspi.press(window, flows.DELETE)
        confirmation = atspi.alert(app)
        atspi.press(confirmation, "Delete")

        dialog = self.agent_dialogs.dialog()
        self.assertEqual(self.agent_dialogs.message(dialog), DELETE_MESSAGE)
        self.agent_dialogs.type_password(dialog)
        flows.wait_status(window, flows.count_text(1))
        self.agent_dialogs.wait_closed()
        self.assertEqual(flows.entries(window), ["keep me"])
        self.assertEqual([k.label for k in self.store.keys()], ["keep me"])
        self.assertEqual(self.store.search(account=doomed), [])


class LxqtAgent(flows.FlowTest):
    """The same desktop with LXQt's polkit agent, which tells polkit of a cancelled prompt
    only what it tells of a failed password (nothing), and shows a box of its own after
    either."""

    session = "desktop-lxqt"

    def setUp(self):
        super().setUp()
        self.agent_dialogs = flows.DesktopAgent()

    def test_a_prompt_ended_without_the_password_was_dismissed_and_copies_nothing(self):
        secret = "lxqt-copy ✓ 8"
        run, app, window = self.launch()
        flows.add_key(app, window, "only key", secret)
        atspi.select_item(atspi.combo_box(window), "only key")
        # Each ending changes the status line from the one before.
        endings = [
            # (what, how the owner ends the prompt, the status line, the clipboard's text)
            ("cancelled", lambda dialog: atspi.key("Escape"), not_copied(-128), None),
            ("the password typed", self.agent_dialogs.type_password, COPIED, secret),
            ("a wrong password", lambda dialog: self.agent_dialogs.type_password(
                dialog, "not the password"), not_copied(-128), secret),
        ]
        for what, end, status, clipboard in endings:
            with self.subTest(what):
                atspi.press(window, flows.COPY)
                dialog = self.agent_dialogs.dialog()
                self.assertEqual(self.agent_dialogs.message(dialog), COPY_MESSAGE)
                end(dialog)
                if status != COPIED:
                    self.agent_dialogs.close_failure_box()
                flows.wait_status(window, status)
                self.agent_dialogs.wait_closed()
                if clipboard is None:
                    self.assertTrue(flows.clipboard_empty(), "a refused copy reached the clipboard")
                else:
                    self.assertClipboardHolds(clipboard, "the clipboard lost the owner's copy")


if __name__ == "__main__":
    unittest.main()
