#!/usr/bin/env python3
"""An Open through the key guard against a bare polkit CheckAuthorization for the same
subject, both answered at once by the scripted agent with the password, in one run.

Run by bench/guard through tests/adapter/run-guard.sh, which sets up the guard, the
setgid caller, polkitd and the agent as for the guard's tests, and runs this in their
place. Prints each mean and the ratio (target: at most 1.5).
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "adapter"))
import guard_test  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

RUNS = int(os.environ.get("QUORLEN_BENCH_RUNS", "20"))


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19])


def main():
    bus = Gio.DBusConnection.new_for_address_sync(
        "unix:path=/run/dbus/system_bus_socket",
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    secret = os.urandom(32).hex()
    opens, checks = [], []
    with guard_test.session("password") as (caller, agent):
        sealed = caller.ok("seal", guard_test.ACCOUNT, secret)
        subject = ("unix-process", {"pid": GLib.Variant("u", caller.pid),
                                    "start-time": GLib.Variant("t", start_time(caller.pid)),
                                    "uid": GLib.Variant("i", os.stat(f"/proc/{caller.pid}").st_uid)})
        caller.ok("open", guard_test.ACCOUNT, sealed)  # warm both paths once
        for _ in range(RUNS):
            begin = time.perf_counter()
            caller.ok("open", guard_test.ACCOUNT, sealed)
            opens.append(time.perf_counter() - begin)
            begin = time.perf_counter()
            reply = bus.call_sync(
                "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
                GLib.Variant("((sa{sv})sa{ss}us)", (subject, guard_test.COPY, {}, 1, "")),
                GLib.VariantType("((bba{ss}))"), Gio.DBusCallFlags.NONE, 60000, None)
            checks.append(time.perf_counter() - begin)
            if not reply.unpack()[0][0]:
                raise SystemExit("the bare check was not authorized")
        prompts = len(agent.requests)
    opened, checked = statistics.mean(opens), statistics.mean(checks)
    print(f"bare CheckAuthorization  {checked * 1e3:7.2f} ms mean ({RUNS} runs)")
    print(f"Open through the guard   {opened * 1e3:7.2f} ms mean ({RUNS} runs)"
          f"   ratio {opened / checked:.2f} x (target <= 1.5)")
    print(f"prompts answered: {prompts} (two per run, one warm-up Open)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
