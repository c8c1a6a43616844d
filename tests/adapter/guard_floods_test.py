#!/usr/bin/env python3
"""The key guard stays up for its owner while another account floods its socket.

Run as root by run-guard-floods.sh, which installs the program setgid to its group and the
guard beside it, starts a system bus, polkitd and a private Xvfb, and makes two test users:
the owner (QUORLEN_TEST_USER) and another account (QUORLEN_TEST_USER2).

Each test starts the installed guard on its fixed socket, runs the owner's windowed program
and leaves it running, then floods the socket from the other account (guard_flood.py) phase
by phase: silent connections, connections that finished the handshake, handshakes renewed
that never finish, connect-and-close loops, and very large calls. The same floods then come
from a process of the other account that holds the program's group, as an untraced run of
the installed program does, to reach what lies past the group check. During each phase the
owner's `--check` must answer true within a second, and the guard's open files and memory
are printed and must stay within its limits. At the end fifty `--check` runs of the owner at
once all answer true, the windowed program still holds its connection, and the guard ends
cleanly on SIGTERM.

The guard runs twice: within the limits of the shipped unit, emulated since systemd is not
this machine's init (the unit's socket made here with its Backlog and passed as systemd
passes it, its Limit* settings applied with prlimit, MemoryMax and TasksMax with a cgroup
where the machine lets the test make one), and as started by hand, with the limits it sets
itself.
"""
import contextlib
import grp
import os
import pwd
import re
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from guard_flood import Flood  # noqa: E402

INSTALLED = os.environ["QUORLEN_INSTALLED"]
GUARD = os.environ["QUORLEN_GUARD"]
SOCKET = os.environ["QUORLEN_GUARD_SOCKET"]
UNITS = os.environ["QUORLEN_UNITS"]
WORK = os.environ["QUORLEN_WORK"]
PROGRAM_GROUP = grp.getgrnam(os.environ["QUORLEN_PROGRAM_GROUP"]).gr_gid
OWNER = os.environ["QUORLEN_TEST_USER"]
OTHER = os.environ["QUORLEN_TEST_USER2"]

AVAILABLE = b'{"available":true}\n'
# The first window of a windowed start: the safe's own, or the alert that it is unavailable.
WINDOW_TITLE = "Quorlen · On-device key safe"
UNAVAILABLE_TITLE = "On-device safe unavailable"
WINDOW_WITHIN = 15
CHECK_WITHIN = 1.0
# How long the owner's checks go on during each flood.
CHECKS_FOR = 3.0
# Lines the guard may log in a whole run: no line per connection or per refused call.
LOG_LINES = 20
# What systemd gives a unit for a setting it leaves out.
SYSTEMD_DEFAULTS = {"LimitNOFILE": "1024:524288", "Backlog": "4096"}


def log(line):
    print(line, file=sys.stderr, flush=True)


def unit_settings():
    """The [Service] and [Socket] settings of the shipped units, as name -> value."""
    settings = dict(SYSTEMD_DEFAULTS)
    for name in ("quorlen-guard.service", "quorlen-guard.socket"):
        with open(os.path.join(UNITS, name)) as unit:
            for line in unit:
                match = re.match(r"^(\w+)=(.*)$", line.strip())
                if match:
                    settings[match[1]] = match[2]
    return settings


def size_in_bytes(value):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(value[:-1]) * units[value[-1]] if value[-1] in units else int(value)


def user_process(user, command, group=None, extra_groups=(), **options):
    """`command` as `user`, with `group` as its effective group when given (what the exec of
    a setgid program gets) and only `extra_groups` as supplementary groups."""
    record = pwd.getpwnam(user)
    environment = {"PATH": "/usr/bin:/bin", "HOME": record.pw_dir}
    environment.update(options.pop("env", {}))
    return subprocess.Popen(command, user=record.pw_uid, group=group or record.pw_gid,
                            extra_groups=list(extra_groups), env=environment,
                            cwd=record.pw_dir, **options)


def display_environment():
    return {"DISPLAY": os.environ["DISPLAY"], "XAUTHORITY": os.environ["XAUTHORITY"],
            "QT_QPA_PLATFORM": "xcb"}


def start_windowed():
    """The owner's windowed program, started on the test's display."""
    return user_process(OWNER, [INSTALLED], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, env=display_environment())


def first_window(process):
    """The title of the first of the two windows a windowed start shows, or None."""
    deadline = time.monotonic() + WINDOW_WITHIN
    while time.monotonic() < deadline and process.poll() is None:
        for title in (WINDOW_TITLE, UNAVAILABLE_TITLE):
            # Any character for the title's one that is not ASCII: xdotool matches bytes.
            pattern = "^" + "".join(c if c.isascii() else ".+" for c in title) + "$"
            found = subprocess.run(
                ["xdotool", "search", "--all", "--pid", str(process.pid), "--name", pattern],
                capture_output=True, env=dict(os.environ, **display_environment()))
            if found.stdout.strip():
                return title
        time.sleep(0.1)
    return None


def end(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def owner_check():
    """The owner's `--check`: its output and how long it took."""
    started = time.monotonic()
    probe = user_process(OWNER, [INSTALLED, "--check"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        out, _ = probe.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        probe.kill()
        out, _ = probe.communicate()
    return out, time.monotonic() - started


class Cgroups:
    """A memory and a pids cgroup for the guard, children of the test's own, where the
    machine lets root make them (cgroup v2, or v1's memory and pids hierarchies)."""

    def __init__(self, memory_max, tasks_max):
        self.folders = []
        self.memory = None
        name = f"quorlen-floods-{os.getpid()}"
        own = {}
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                for controller in controllers.split(",") if controllers else [""]:
                    own[controller] = path
        unified = "/sys/fs/cgroup/cgroup.controllers"
        if os.path.exists(unified) and "memory" in open(unified).read().split():
            folder = self._make(os.path.join("/sys/fs/cgroup", own[""].lstrip("/"), name))
            if folder:
                self._write(folder, "memory.max", memory_max)
                self._write(folder, "pids.max", tasks_max)
                self.memory = (folder, "memory.current", "memory.peak")
            return
        for controller, setting, value in (("memory", "memory.limit_in_bytes", memory_max),
                                           ("pids", "pids.max", tasks_max)):
            if value is None or controller not in own:
                continue
            base = os.path.join("/sys/fs/cgroup", controller)
            folder = self._make(os.path.join(base, own[controller].lstrip("/"), name))
            if folder and self._write(folder, setting, value) and controller == "memory":
                self.memory = (folder, "memory.usage_in_bytes", "memory.max_usage_in_bytes")

    def _make(self, folder):
        try:
            os.mkdir(folder)
        except OSError:
            return None
        self.folders.append(folder)
        with open(os.path.join(WORK, "cgroups"), "a") as f:
            f.write(folder + "\n")
        return folder

    @staticmethod
    def _write(folder, name, value):
        if value is None:
            return True
        try:
            with open(os.path.join(folder, name), "w") as f:
                f.write(str(value))
            return True
        except OSError:
            return False

    def join(self):
        """Moves the calling process in; for the guard's process before it execs."""
        for folder in self.folders:
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def memory_now(self):
        if not self.memory:
            return None
        folder, current, peak = self.memory
        values = []
        for name in (current, peak):
            try:
                with open(os.path.join(folder, name)) as f:
                    values.append(int(f.read()))
            except OSError:
                values.append(0)
        return values

    def remove(self):
        for folder in reversed(self.folders):
            with contextlib.suppress(OSError):
                os.rmdir(folder)


class RunningGuard:
    """The installed guard on the fixed socket, serving the installed program: within the
    shipped unit's limits (`unit` True) or as started by hand."""

    def __init__(self, unit):
        self.unit = unit
        self.cgroups = None
        self.log_path = os.path.join(WORK, "guard-unit.log" if unit else "guard-by-hand.log")
        self.limits_note = "started by hand: the limits it sets itself"
        command = [GUARD, "--program", INSTALLED, "--state-directory",
                   os.path.join(WORK, "guard-state")]
        listener = None
        preexec = None
        if unit:
            settings = unit_settings()
            soft, _, hard = settings["LimitNOFILE"].partition(":")
            # This machine may not let even root raise its hard limit (no CAP_SYS_RESOURCE):
            # the soft limit is the one that counts.
            ceiling = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            nofile = f"{soft}:{min(int(hard or soft), ceiling)}"
            limits = [f"--nofile={nofile}"]
            if "LimitMEMLOCK" in settings:
                memlock = size_in_bytes(settings["LimitMEMLOCK"])
                limits.append(f"--memlock={memlock}:{memlock}")
            limits.append("--core=0:0")
            memory_max = size_in_bytes(settings["MemoryMax"]) if "MemoryMax" in settings else None
            tasks_max = settings.get("TasksMax")
            self.cgroups = Cgroups(memory_max, tasks_max)
            held = "a cgroup holds " + ("MemoryMax and TasksMax" if self.cgroups.memory else
                                        "nothing: none could be made here")
            self.limits_note = (f"the unit's limits: LimitNOFILE={nofile}, "
                                f"MemoryMax={settings.get('MemoryMax', 'unset')}, "
                                f"TasksMax={tasks_max or 'unset'}, Backlog={settings['Backlog']}"
                                f" ({held})")
            # The socket as systemd makes it for the socket unit, passed as fd 3.
            os.makedirs(os.path.dirname(SOCKET), mode=0o755, exist_ok=True)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(SOCKET)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(SOCKET)
            os.chown(SOCKET, 0, grp.getgrnam(settings.get("SocketGroup", "root")).gr_gid)
            os.chmod(SOCKET, int(settings.get("SocketMode", "0666"), 8))
            listener.listen(int(settings["Backlog"]))
            cgroups = self.cgroups

            def preexec():
                cgroups.join()
                os.dup2(listener.fileno(), 3)

            command = (["sh", "-c", 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$@"', "sh",
                        "prlimit", *limits, "--"] + command)
        with open(self.log_path, "w") as guard_log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=guard_log,
                                            stderr=guard_log, preexec_fn=preexec,
                                            pass_fds=(3,) if unit else ())
        if listener:
            listener.close()
        with open(os.path.join(WORK, "guard.pid"), "w") as f:
            f.write(f"{self.process.pid}\n")
        deadline = time.monotonic() + 10
        while owner_check()[0] != AVAILABLE:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the guard did not start:\n{self.log()}")
            time.sleep(0.1)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def status(self):
        """Open files, resident and peak memory (MiB), threads, and the cgroup's memory."""
        pid = self.process.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        fields = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.split()[0] if value.split() else ""
        return {"fds": fds, "rss": int(fields["VmRSS"]) / 1024,
                "peak": int(fields["VmHWM"]) / 1024, "threads": int(fields["Threads"]),
                "cgroup": self.cgroups.memory_now() if self.cgroups else None}

    def open_files_limit(self):
        with open(f"/proc/{self.process.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None

    def stop(self):
        if self.alive():
            self.process.terminate()
        status = self.process.wait(timeout=10)
        os.unlink(os.path.join(WORK, "guard.pid"))
        if self.cgroups:
            self.cgroups.remove()
        return status


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    found = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        with contextlib.suppress(OSError):
            target = os.readlink(os.path.join(folder, name))
            if target.startswith("socket:["):
                found.add(int(target[8:-1]))
    return found


def connected_to_guard(pid, guard):
    """True when process `pid` holds a socket whose other end the guard holds."""
    own = socket_inodes(pid)
    theirs = socket_inodes(guard.process.pid)
    # ss lists each end of a Unix connection with its own inode and its peer's.
    listing = subprocess.run(["ss", "-xan"], capture_output=True, text=True).stdout
    for line in listing.splitlines()[1:]:
        words = line.split()
        if len(words) < 8 or not (words[5].isdigit() and words[7].isdigit()):
            continue
        local, peer = int(words[5]), int(words[7])
        if (local in own and peer in theirs) or (local in theirs and peer in own):
            return True
    return False


# The floods: (name, kind, count, seconds the flood lasts at most, MiB or the program,
# processes).
SILENT = ("1,100 silent connections", "silent", 1100, 60, 0, 1)
HANDSHAKEN = ("1,100 connections that finished the handshake", "handshaken", 1100, 60, 0, 1)
UNFINISHED = ("700 handshakes that never finish, renewed", "unfinished", 700, 8, 0, 1)
CHURN = ("connect and close from four processes", "churn", 0, 6, 0, 4)
LARGE = ("12 concurrent calls of 60 MiB", "large", 12, 60, 60, 1)
ENDLESS = ("2 endless AUTH lines", "endless", 2, 8, 0, 1)
# The most memory one account's connections can hold in the guard: each a message of the
# largest size the guard reads (64 KiB), all but its last byte sent.
BRIM = ("1,100 calls of 64 KiB held one byte short", "brim", 1100, 60, 65536, 1)
PROGRAM_LOOPS = ("the installed program's --check in loops from four processes", "program", 0,
                 6, INSTALLED, 4)


# Who floods, each as the other account with the groups named (as Flood takes them): the
# account as it is; the account made a member of the program's group (an administrator's
# mistake the package warns of), which passes the socket's mode; and a process of the
# account holding the group as its effective group, as an untraced run of the installed
# program does, which passes the guard's own check too.
#
# Past the socket's mode, connect-and-close loops fill the kernel's queue faster than one
# process can empty it, whatever that process does; what holds the group in a correct
# setup is a run of the installed program, which costs an exec per connection: those loops
# are the program's own.
ATTACKERS = {
    "another account": ({}, [SILENT, HANDSHAKEN, UNFINISHED, CHURN, LARGE, ENDLESS,
                             PROGRAM_LOOPS]),
    "another account, a member of the program's group": (
        {"extra_groups": [PROGRAM_GROUP]}, [SILENT, HANDSHAKEN, UNFINISHED, LARGE, ENDLESS]),
    "another account's process holding the program's group": (
        {"group": PROGRAM_GROUP}, [SILENT, HANDSHAKEN, UNFINISHED, LARGE, ENDLESS, BRIM]),
}


class GuardUnderFloods(unittest.TestCase):
    maxDiff = None

    def run_floods(self, unit):
        guard = RunningGuard(unit)
        window = None
        try:
            log(f"\n== guard {guard.limits_note}; open files limit "
                f"{guard.open_files_limit()}")
            window = self.start_window(guard)
            self.report(guard, "at rest", [])
            for who, (groups, floods) in ATTACKERS.items():
                for name, kind, count, seconds, extra, processes in floods:
                    flood = Flood(SOCKET, OTHER, kind, count, seconds, extra, processes,
                                  **groups)
                    checks = []
                    started = time.monotonic()
                    while len(checks) < 3 or time.monotonic() - started < CHECKS_FOR:
                        checks.append(owner_check())
                        time.sleep(0.2)
                    started = time.monotonic()
                    windowed = start_windowed()
                    shown = first_window(windowed)
                    checks.append((shown, time.monotonic() - started))
                    end(windowed)
                    status = guard.status()
                    done = flood.finish()
                    self.report(guard, f"{name}, from {who}", checks, status, done,
                                flood.ready)
                    self.assertTrue(guard.alive(), f"the guard ended:\n{guard.log()}")
                    for out, seconds_taken in checks[:-1]:
                        self.assertEqual(out, AVAILABLE, f"{name} ({who})")
                        self.assertLess(seconds_taken, CHECK_WITHIN, f"{name} ({who})")
                    self.assertEqual(checks[-1][0], WINDOW_TITLE, f"{name} ({who})")
                    self.assertBounded(guard, status)
            # The owner's own probes, fifty at once.
            probes = [user_process(OWNER, [INSTALLED, "--check"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL) for _ in range(50)]
            answers = [probe.communicate(timeout=60)[0] for probe in probes]
            self.report(guard, "fifty --check of the owner at once", [])
            self.assertEqual(answers.count(AVAILABLE), 50, answers)
            self.assertTrue(connected_to_guard(window.pid, guard),
                            "the windowed program lost its connection to the guard")
            self.assertIsNone(window.poll(), "the windowed program ended")
        finally:
            if window:
                window.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    window.wait(timeout=10)
                if window.poll() is None:
                    window.kill()
                    window.wait()
            alive = guard.alive()
            status = guard.stop()
        self.assertTrue(alive, f"the guard ended:\n{guard.log()}")
        self.assertEqual(status, 0, guard.log())
        log(f"-- guard log ({len(guard.log().splitlines())} lines):\n{guard.log()}")
        self.assertLessEqual(len(guard.log().splitlines()), LOG_LINES)

    def start_window(self, guard):
        """The owner's windowed program, left running; returns its process."""
        window = start_windowed()
        self.assertEqual(first_window(window), WINDOW_TITLE)
        deadline = time.monotonic() + 20
        while not connected_to_guard(window.pid, guard):
            if window.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the windowed program did not connect to the guard")
            time.sleep(0.1)
        return window

    def assertBounded(self, guard, status):
        limit = guard.open_files_limit()
        self.assertLess(status["fds"], limit, "the guard ran out of descriptors")
        self.assertLess(status["peak"], 256, "the guard's memory grew past 256 MiB")

    @staticmethod
    def report(guard, name, checks, status=None, done=(), ready=()):
        status = status or guard.status()
        times = "-"
        window = ""
        if checks:
            probes, (shown, shown_in) = checks[:-1], checks[-1]
            slowest = max(seconds for _, seconds in probes)
            times = f"{len(probes)} runs, slowest {slowest:.2f}"
            window = f"; a windowed start showed {shown!r} in {shown_in:.1f} s"
            checks = probes
        answers = ",".join(sorted({"true" if out == AVAILABLE else repr(out)
                                   for out, _ in checks}))
        cgroup = ""
        if status["cgroup"]:
            now, peak = status["cgroup"]
            cgroup = f", cgroup {now / 2**20:.1f} MiB (peak {peak / 2**20:.1f})"
        log(f"{name}: --check {answers or '-'} in {times} s{window}; "
            f"guard {status['fds']} open files, "
            f"{status['rss']:.1f} MiB resident (peak {status['peak']:.1f}), "
            f"{status['threads']} threads{cgroup}")
        for line in list(ready) + list(done):
            log(f"    flood {line}")

    def test_within_the_units_limits(self):
        self.run_floods(unit=True)

    def test_started_by_hand(self):
        self.run_floods(unit=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
