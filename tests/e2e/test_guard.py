"""The key guard seen from outside the program: what the store holds, who gets asked, and
what a program of the same user gets by going around the window or by tracing it."""

import os
import secrets
import signal
import subprocess
import tempfile
import time
import unittest

import atspi
import flows
import x11
from atspi import Atspi
from flows import COPIED, COPY_ACTION, NOT_SEALED, not_copied
from test_launch import UNAVAILABLE_TITLE


def fresh_secret(prefix):
    return prefix + secrets.token_hex(12)


class GuardTest(flows.FlowTest):
    def setUp(self):
        super().setUp()
        self.manager = x11.ClipboardManager()
        self.addCleanup(self.manager.stop)

    def assertClearedAfter20Seconds(self, copied_at):
        atspi.wait_for("the clipboard to be cleared", flows.clipboard_empty, 30, 0.25)
        elapsed = time.monotonic() - copied_at
        self.assertGreater(elapsed, 18.5, "cleared early")
        self.assertLess(elapsed, 23.0, "cleared late")


class Guard(GuardTest):
    def test_the_store_shows_no_added_key_to_the_users_other_programs(self):
        secret = fresh_secret("stored-")
        run, app, window = self.launch()
        flows.add_key(app, window, "sealed key", secret)
        search = subprocess.run(
            ["secret-tool", "search", "--all", "--unlock", "service", flows.SERVICE],
            capture_output=True, timeout=30)
        everything = search.stdout + search.stderr
        self.assertEqual(search.returncode, 0, "secret-tool found no item")
        self.assertIn(b"sealed key", everything, "secret-tool did not list the key's item")
        # Compared, never shown.
        self.assertFalse(secret.encode() in everything, "secret-tool printed the key")

    def test_a_copy_and_a_delete_ask_the_owner_once_each(self):
        self.add_copy_and_delete("round trip", fresh_secret("round-trip-"))

    def test_a_planted_item_is_listed_but_never_copied_and_asks_no_one(self):
        # Another program's items under the program's schema, named as the owner's own keys
        # would be: their bytes are whatever that program chose, never sealed by the guard.
        planted = [("Bank · master key", b"the value an agent chose"),
                   ("Recovery phrase", b"\xff\xfe\x00 not text")]
        for label, value in planted:
            self.store.plant(label, value)
        secret = fresh_secret("good-")
        run, app, window = self.launch()
        flows.add_key(app, window, "good key", secret)
        self.assertCountEqual(flows.entries(window), [label for label, _ in planted] + ["good key"])
        agent = self.agent(run, "password")

        def refused(label):
            atspi.select_item(atspi.combo_box(window), label)
            atspi.press(window, flows.COPY)
            flows.wait_status(window, not_copied(NOT_SEALED))

        # One before a good copy and one after it, so that each refusal changes the status.
        refused(planted[1][0])
        self.assertEqual(flows.clipboard_targets(), [])
        self.copy(window, agent, "good key", COPIED)
        copied_at = time.monotonic()
        refused(planted[0][0])
        self.assertClipboardHolds(secret, "a refused copy leaves the earlier one alone")
        time.sleep(1)
        self.assertEqual(agent.requests, [COPY_ACTION], "the owner was asked about a planted item")
        self.assertClearedAfter20Seconds(copied_at)

    def test_turning_off_access_control_in_the_store_changes_nothing(self):
        secret = fresh_secret("attribute-")
        run, app, window = self.launch()
        flows.add_key(app, window, "guarded key", secret)
        (item,) = self.store.keys()
        self.store.set_attributes(item, dict(item.attributes, **{"access-control": "0"}))
        (changed,) = self.store.keys()
        self.assertEqual(changed.attributes["access-control"], "0")

        agent = self.agent(run, "cancel")
        self.copy(window, agent, "guarded key", not_copied(-128))
        self.assertEqual(flows.clipboard_targets(), [], "a refused owner still got a copy")
        agent.answer("password")
        self.copy(window, agent, "guarded key", COPIED)
        self.assertClipboardHolds(secret, "the owner's yes still copies")

    def test_the_users_own_tracer_gets_no_key(self):
        secret = fresh_secret("traced-")
        with atspi.Program() as setup:
            window = atspi.window(setup.application(), flows.TITLE)
            flows.add_key(setup.application(), window, "traced key", secret)
        fd, trace = tempfile.mkstemp(prefix="strace-", suffix=".log", dir=atspi.STATE)
        os.close(fd)
        self.addCleanup(os.unlink, trace)
        run = atspi.Program("-f", "-o", trace, atspi.PROGRAM, program="strace")
        self.addCleanup(run.stop)
        run.pid = atspi.wait_for("the program under strace", lambda: child_of(run.process.pid))
        # Ending strace would leave the program running: it goes first.
        self.addCleanup(end, run.pid)
        # Every system call stops at the tracer: the program comes up several times slower,
        # past the usual limit on a busy machine.
        app = run.application(timeout=3 * atspi.TIMEOUT)
        agent = self.agent(run, "password")
        if [atspi.name(w) for w in atspi.windows(app)] == [UNAVAILABLE_TITLE]:
            atspi.press(atspi.alert(app), "OK")
        else:
            window = atspi.window(app, flows.TITLE)
            atspi.wait_for("the listing", lambda: flows.status_line(window))
            atspi.press(window, flows.COPY)
            atspi.wait_for("the copy's answer",
                           lambda: flows.status_line(window).startswith("Not copied."))
            self.assertEqual(flows.clipboard_targets(), [])
            x11.close(flows.TITLE)
        self.assertEqual(run.wait(), 0, run.output())
        self.assertEqual(agent.requests, [], "the owner was asked for a traced program")
        self.assertEqual(flows.clipboard_targets(), [])
        with open(trace, "rb") as f:
            recorded = f.read()
        self.assertTrue(recorded, "strace recorded nothing")
        self.assertFalse(secret.encode() in recorded, "the trace holds the key")


class HeldPrompt(GuardTest):
    """A second copy's prompt that the owner leaves open."""

    def start_held_copy(self, window, agent, title):
        agent.answer("hold")
        before = len(agent.requests)
        atspi.select_item(atspi.combo_box(window), title)
        atspi.press(window, flows.COPY)
        flows.wait_requests(agent, before + 1)

    def test_an_open_prompt_does_not_hold_back_the_earlier_copys_clear(self):
        run, app, window = self.launch()
        flows.add_key(app, window, "first", fresh_secret("first-"))
        flows.add_key(app, window, "second", fresh_secret("second-"))
        agent = self.agent(run, "password")
        self.copy(window, agent, "first", COPIED)
        copied_at = time.monotonic()
        self.start_held_copy(window, agent, "second")
        held_at = time.monotonic()

        # The window takes no new action while the owner is asked: not from the mouse, and
        # not from an accessibility client (a disabled button offers it no action).
        for button in (flows.COPY, flows.DELETE, flows.ADD):
            acc = atspi.find(window, Atspi.Role.PUSH_BUTTON, button)
            atspi.click(acc)
            try:
                atspi.do_action(acc)
            except AssertionError:
                pass
        self.assertClearedAfter20Seconds(copied_at)
        time.sleep(max(0.0, held_at + 30 - time.monotonic()))
        self.assertTrue(run.running())
        self.assertEqual([atspi.name(w) for w in atspi.windows(app)], [flows.TITLE])
        self.assertEqual(agent.requests, [COPY_ACTION, COPY_ACTION])
        self.assertEqual(flows.status_line(window), COPIED)
        self.assertEqual(flows.clipboard_targets(), [])

        # Once the prompt ends (its agent goes away), the window acts again.
        agent.stop()
        atspi.wait_for("the held copy's end",
                       lambda: flows.status_line(window).startswith("Not copied."))
        self.copy(window, self.agent(run, "password"), "first", COPIED)

    def test_ending_the_program_during_a_prompt_clears_its_copy_at_once(self):
        secret = fresh_secret("ended-")
        run, app, window = self.launch()
        flows.add_key(app, window, "only key", secret)
        agent = self.agent(run, "password")
        self.copy(window, agent, "only key", COPIED)
        self.start_held_copy(window, agent, "only key")

        asked_to_end = time.monotonic()
        os.kill(run.pid, signal.SIGTERM)
        run.wait(5)
        self.assertLess(time.monotonic() - asked_to_end, 1.0, "the program took over a second")
        self.assertTrue(flows.clipboard_empty(), "the clipboard holds the key after the end")
        self.assertFalse(self.manager.saved == secret.encode(),
                         "the program handed the key to the clipboard manager")
        atspi.wait_for("the prompt to be withdrawn", lambda: agent.withdrawn == [COPY_ACTION], 5)


def end(pid):
    """Asks a process of the test user to end, if it still runs."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def child_of(pid):
    """The first child of a process, or None."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except FileNotFoundError:
        return None
    return int(children[0]) if children else None


if __name__ == "__main__":
    unittest.main()
