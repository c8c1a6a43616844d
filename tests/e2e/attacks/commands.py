"""The command channel of the listening tools (atspi_listener.py, ibus_standin.py): a command
a line on standard input, each answered with one JSON line on standard output; and the test
of whether what a tool heard held a text."""

import json
import sys

from gi.repository import GLib


def in_order(text, stream):
    """Whether the characters of `text` stand in `stream` in their order, others between."""
    it = iter(stream)
    return all(ch in it for ch in text)


def answer_commands(commands, stop):
    """Answers each line on standard input while the main loop runs: `commands` maps a
    command to a function of the rest of its line that returns the answer; "quit" or the end
    of the input calls `stop` and answers nothing."""

    def on_input(channel, condition):
        line = sys.stdin.readline()
        command, _, argument = line.rstrip("\n").partition(" ")
        if not line or command == "quit":
            stop()
            return False
        handler = commands.get(command)
        print(json.dumps(handler(argument) if handler else {"error": command}), flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
