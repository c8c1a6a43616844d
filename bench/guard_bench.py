#!/usr/bin/env python3
"""An Open through the key guard against a bare polkit CheckAuthorization for the same
subject, both answered at once by the scripted agent with the password, in one run; an Open
of a key whose sealed bytes bind its name (the guard verifies it and names the key in the
prompt) against one of the first format, which binds none; and an Open through a guard whose
device key is held by a software TPM against the file key's.

Run by bench/guard through tests/adapter/run-guard.sh, which sets up the guard (its device
key in a file), the setgid caller, polkitd and the agent as for the guard's tests, and runs
this in their place. A second guard, on a software TPM (swtpm) started here, serves the TPM
measurement; the three calls take turns in each run (the two Opens in alternating order),
so drift touches them alike. Prints
each mean and the ratios (targets for the file key's Open: at most 1.5 x the bare check; with
the name, at most 1.1 x the first format's Open),
then each guard's start time and the TPM's unseals per start, which stay at one however
many keys are opened.
"""
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "adapter"))
import guard_test  # noqa: E402
from guard_harness import WORK, Guard, SoftwareTpm  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

RUNS = int(os.environ.get("QUORLEN_BENCH_RUNS", "20"))
STARTS = 10
UNSEALS = re.compile(r"the TPM unsealed the device key (\d+) time\(s\) since start")


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19])


def timed(call):
    begin = time.perf_counter()
    result = call()
    return time.perf_counter() - begin, result


def starts(state, *options):
    """Starts a guard on `state` STARTS times and opens nothing; its start times and, for a
    TPM, the unseals each start logged."""
    seconds, unseals = [], []
    for _ in range(STARTS):
        took, guard = timed(lambda: Guard(state, *options))
        seconds.append(took)
        found = UNSEALS.search(guard.stop())
        unseals.append(int(found.group(1)) if found else 0)
    return statistics.mean(seconds), unseals


def main():
    if shutil.which("swtpm") is None:
        raise SystemExit("swtpm is not installed (tests/support/deps.sh installs it)")
    bus = Gio.DBusConnection.new_for_address_sync(
        "unix:path=/run/dbus/system_bus_socket",
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    secret = os.urandom(32).hex()
    account = guard_test.ACCOUNT
    opens, unnamed_opens, tpm_opens, checks = [], [], [], []
    # Bytes of the first format for the file key's guard, whose device key root reads.
    with open(os.path.join(guard_test.STATE, "device-key"), "rb") as f:
        unnamed = guard_test.first_format(f.read(), guard_test.pwd.getpwnam(guard_test.USER).pw_uid,
                                          account, bytes.fromhex(secret))
    folder = tempfile.mkdtemp(prefix="bench-state-", dir=WORK)
    state = os.path.join(folder, "state")
    with SoftwareTpm() as tpm:
        tpm_guard = Guard(state, "--tpm", tpm.tcti)
        with guard_test.session("password") as (caller, agent), guard_test.session(
                "password", socket=tpm_guard.socket) as (tpm_caller, tpm_agent):
            caller.ok("name", guard_test.hexed("Bench key \u201cmain\u201d"))
            sealed = caller.ok("seal", account, secret)
            tpm_sealed = tpm_caller.ok("seal", account, secret)
            subject = ("unix-process", {
                "pid": GLib.Variant("u", caller.pid),
                "start-time": GLib.Variant("t", start_time(caller.pid)),
                "uid": GLib.Variant("i", os.stat(f"/proc/{caller.pid}").st_uid)})
            caller.ok("open", account, sealed)  # warm every path once
            tpm_caller.ok("open", account, tpm_sealed)
            for run in range(RUNS):
                # Each kind goes first in every other run, so neither always follows the other.
                pair = [(opens, lambda: caller.ok("open", account, sealed)),
                        (unnamed_opens, lambda: caller.ok("open", account, unnamed)),
                        (tpm_opens, lambda: tpm_caller.ok("open", account, tpm_sealed))]
                for times, call in pair[::1 if run % 2 == 0 else -1]:
                    times.append(timed(call)[0])
                took, reply = timed(lambda: bus.call_sync(
                    "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                    "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
                    GLib.Variant("((sa{sv})sa{ss}us)", (subject, guard_test.COPY, {}, 1, "")),
                    GLib.VariantType("((bba{ss}))"), Gio.DBusCallFlags.NONE, 60000, None))
                checks.append(took)
                if not reply.unpack()[0][0]:
                    raise SystemExit("the bare check was not authorized")
            prompts = len(agent.requests) + len(tpm_agent.requests)
        found = UNSEALS.search(tpm_guard.stop())
        served_unseals = int(found.group(1)) if found else None
        tpm_start, tpm_unseals = starts(state, "--tpm", tpm.tcti)
    file_state = os.path.join(folder, "file-state")
    file_start, _ = starts(file_state)
    shutil.rmtree(folder)

    opened, tpm_opened = statistics.mean(opens), statistics.mean(tpm_opens)
    unnamed_opened = statistics.mean(unnamed_opens)
    checked = statistics.mean(checks)
    print(f"bare CheckAuthorization    {checked * 1e3:7.2f} ms mean ({RUNS} runs)")
    print(f"Open, device key in file   {opened * 1e3:7.2f} ms mean ({RUNS} runs)"
          f"   ratio {opened / checked:.2f} x the bare check (target <= 1.5)")
    print(f"Open, first format         {unnamed_opened * 1e3:7.2f} ms mean ({RUNS} runs)")
    print(f"Open, name bound           ratio {opened / unnamed_opened:.2f} x the first format's"
          f" Open (target <= 1.1); medians {statistics.median(opens) * 1e3:.2f} ms and "
          f"{statistics.median(unnamed_opens) * 1e3:.2f} ms, ratio "
          f"{statistics.median(opens) / statistics.median(unnamed_opens):.2f} x")
    print(f"Open, device key in TPM    {tpm_opened * 1e3:7.2f} ms mean ({RUNS} runs)"
          f"   ratio {tpm_opened / opened:.2f} x the file key's Open")
    # Medians too: on a shared machine a few slow prompts can move a mean.
    print(f"medians: file key {statistics.median(opens) * 1e3:.2f} ms, TPM "
          f"{statistics.median(tpm_opens) * 1e3:.2f} ms, ratio "
          f"{statistics.median(tpm_opens) / statistics.median(opens):.2f} x")
    print(f"prompts answered: {prompts} (expected {4 * RUNS + 2}: one per Open and per bare "
          "check, and a warm-up Open for each guard)")
    print(f"TPM unseals while serving {RUNS + 1} Opens: {served_unseals} (one per start)")
    print(f"guard start, file key      {file_start * 1e3:7.2f} ms mean ({STARTS} starts)")
    print(f"guard start, TPM key       {tpm_start * 1e3:7.2f} ms mean ({STARTS} starts)"
          f"   unseals per start: {' '.join(map(str, tpm_unseals))}")
    print("(a software TPM; a hardware TPM spends more on its one unseal per start)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
