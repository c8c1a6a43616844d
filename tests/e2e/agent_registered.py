"""Exits 0 when a polkit agent is registered for the login session this process is in.

polkitd refuses a second agent for a session while one is registered, so this asks to be
one, as a fallback agent: refused means one is there. Let in, it leaves at once (its
connection ends), and a fallback agent would have given way to a real one anyway."""

import os
import sys

import gi

gi.require_version("Polkit", "1.0")
gi.require_version("PolkitAgent", "1.0")
from gi.repository import GLib, Polkit, PolkitAgent  # noqa: E402


class Probe(PolkitAgent.Listener):
    pass


def main():
    session = Polkit.UnixSession.new_for_process_sync(os.getpid(), None)
    options = GLib.Variant("a{sv}", {"fallback": GLib.Variant("b", True)})
    try:
        Probe().register_with_options(PolkitAgent.RegisterFlags.NONE, session,
                                      "/com/quorlen/safe/AgentProbe", options, None)
    except GLib.Error as error:
        return 0 if "already exists" in error.message else 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
