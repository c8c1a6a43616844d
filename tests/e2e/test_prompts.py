"""What the owner's prompt says: the name of the key the copy or delete is about, as its sealed
bytes bind it, made safe to read; and that a copy opens only the key stored under the name the
owner picked, whatever another program did to the names in the Secret Service."""

import time
import unittest

import atspi
import flows
import x11
from flows import COPIED, COPY_ACTION, DELETE_ACTION, not_copied
from test_guard import fresh_secret

# What a copy of an item whose name was changed outside the program shows.
RENAMED = not_copied(-25304)

# A name that would reflow or reverse the prompt's sentence, and run on past any dialog:
# a new line, a right-to-left override and 300 code points, which are still 110
# user-perceived characters (a letter with two combining marks counts as one), within the
# add dialog's 120. No key types a new line into the name field: it is set over the
# accessibility bus, as the field allows.
MISLEADING = "pay\nroll \u202eyek" + "e\u0301\u0302" * 95 + "ok"
# As the prompt shows it: each of the two replaced, cut after 64 code points with "…".
MISLEADING_SHOWN = "pay\ufffdroll \ufffdyek" + "e\u0301\u0302" * 17 + "\u2026"


def copy_message(name):
    return f"Copy the Quorlen key \u201c{name}\u201d for 20 seconds"


def delete_message(name):
    return f"Delete the Quorlen key \u201c{name}\u201d"


class Prompts(flows.FlowTest):
    def test_the_prompt_names_the_key_the_program_stored_made_safe_to_read(self):
        self.assertEqual(len(MISLEADING), 300)
        run, app, window = self.launch()
        agent = self.agent(run, "password")
        secret = fresh_secret("named-")
        flows.add_key(app, window, "payroll", secret)
        self.copy(window, agent, "payroll", COPIED)
        self.assertEqual(agent.messages, [copy_message("payroll")])
        self.assertClipboardHolds(secret, "the named copy reached the clipboard")

        atspi.press(window, flows.DELETE)
        atspi.press(atspi.alert(app), "Delete")
        flows.wait_status(window, flows.EMPTY_STORE)
        flows.wait_requests(agent, 2)
        self.assertEqual(agent.requests, [COPY_ACTION, DELETE_ACTION])
        self.assertEqual(agent.messages[1], delete_message("payroll"))

        secret = fresh_secret("misleading-")
        flows.add_key(app, window, MISLEADING, secret, set_name=True)
        self.assertEqual([k.label for k in self.store.keys()], [MISLEADING])
        # The only key: the window has it selected.
        atspi.press(window, flows.COPY)
        flows.wait_status(window, COPIED)
        flows.wait_requests(agent, 3)
        self.assertEqual(agent.messages[2], copy_message(MISLEADING_SHOWN))
        self.assertClipboardHolds(secret, "the key under the misleading name reached the clipboard")

    def test_names_swapped_by_another_program_copy_nothing_and_ask_no_one(self):
        keys = {name: fresh_secret(name.split()[0] + "-")
                for name in ("low value", "high value", "untouched")}
        run, app, window = self.launch()
        for name, secret in keys.items():
            flows.add_key(app, window, name, secret)
        x11.close(flows.TITLE)
        self.assertEqual(run.wait(), 0, run.output())

        # Another program of the user swaps the two items' names in the Secret Service, as
        # any of them may, without a password.
        low, high = (self.item(name) for name in ("low value", "high value"))
        self.store.set_label(low, "high value")
        self.store.set_label(high, "low value")
        self.assertEqual(self.item("low value").attributes["account"],
                         high.attributes["account"])

        run, app, window = self.launch()
        self.assertCountEqual(flows.entries(window), keys)
        agent = self.agent(run, "password")
        self.refused(window, "low value")
        self.assertEqual(flows.clipboard_targets(), [], "a copy of a renamed key")
        # A key nobody renamed copies as ever, after a prompt that names it; then the other
        # renamed one, which leaves that copy alone.
        self.copy(window, agent, "untouched", COPIED)
        self.assertEqual(agent.messages, [copy_message("untouched")])
        self.refused(window, "high value")
        self.assertClipboardHolds(keys["untouched"], "a refused copy changed the clipboard")
        # What must not happen cannot be waited for: a prompt gets a second to show.
        time.sleep(1)
        self.assertEqual(agent.requests, [COPY_ACTION], "the owner was asked about a renamed key")

    def item(self, name):
        (found,) = [k for k in self.store.keys() if k.label == name]
        return found

    def refused(self, window, name):
        atspi.select_item(atspi.combo_box(window), name)
        atspi.press(window, flows.COPY)
        flows.wait_status(window, RENAMED)


if __name__ == "__main__":
    unittest.main()
