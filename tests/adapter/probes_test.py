#!/usr/bin/env python3
"""The two probes and the argument list, on the real executable.

Run as root by run-probes.sh, which passes the build tree's program, the program
installed into a root-owned prefix (setgid to the program's group, as the package installs
it), the installed key guard, and the test user's name. The guard runs on its fixed socket
for the whole module; its process id is kept in STATE/guard.pid, which run-probes.sh stops
whatever happens here.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILT = os.environ["QUORLEN_BUILT"]
INSTALLED = os.environ["QUORLEN_INSTALLED"]
USER = os.environ.get("QUORLEN_TEST_USER", "quorlen-test")
GUARD = os.environ["QUORLEN_GUARD"]
GUARD_SOCKET = os.environ["QUORLEN_GUARD_SOCKET"]
SERVICES = os.environ["QUORLEN_SERVICES"]
STATE = os.environ["QUORLEN_STATE"]
POLICY = "/usr/share/polkit-1/actions/com.quorlen.safe.policy"

AVAILABLE = b'{"available":true}\n'
UNAVAILABLE = b'{"available":false}\n'
SIGNED = b'{"signed":true}\n'
UNSIGNED = b'{"signed":false}\n'


def scratch_home(as_user):
    """The HOME of a run: the test user's own, else (as root) one that goes with the run's
    state, so that what the toolkit and the desktop's libraries cache stays out of root's."""
    if as_user:
        return {}
    home = os.path.join(STATE, "root-home")
    os.makedirs(home, exist_ok=True)
    return {"HOME": home}


def run(program, *args, as_user=True, env=None, traced=False):
    """Runs the program with a clean environment; as the test user unless told, under
    strace when told."""
    environment = {"PATH": "/usr/bin:/bin", **scratch_home(as_user)}
    environment.update(env or {})
    tracer = ["strace", "-f", "-o", "/dev/null"] if traced else []
    command = (["env", "-i"] + [f"{k}={v}" for k, v in environment.items()] + tracer +
               [program, *args])
    if as_user:
        command = ["runuser", "-u", USER, "--"] + command
    return subprocess.run(command, capture_output=True, timeout=60)


def polkit_knows_action():
    probe = subprocess.run(["pkaction", "--action-id", "com.quorlen.safe.copy"],
                           capture_output=True)
    return probe.returncode == 0


def polkit_answers():
    probe = subprocess.run(
        ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"],
        capture_output=True, text=True)
    return "boolean true" in probe.stdout


def guard_listens():
    with socket.socket(socket.AF_UNIX) as probe:
        try:
            probe.connect(GUARD_SOCKET)
            return True
        except OSError:
            return False


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


class KeyGuard:
    """The key guard on its fixed socket, as root, serving the installed program."""

    pid_file = os.path.join(STATE, "guard.pid")

    def __init__(self):
        self.process = None

    def start(self):
        with open(os.path.join(STATE, "guard.log"), "ab") as log:
            self.process = subprocess.Popen(
                [GUARD, "--program", INSTALLED, "--state-directory",
                 os.path.join(STATE, "guard")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        with open(self.pid_file, "w") as f:
            f.write(f"{self.process.pid}\n")
        if not wait_until(lambda: self.process.poll() is None and guard_listens()):
            raise AssertionError(f"the key guard did not start; see {STATE}/guard.log")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        os.unlink(self.pid_file)


KEY_GUARD = KeyGuard()


def setUpModule():
    KEY_GUARD.start()


def tearDownModule():
    KEY_GUARD.stop()


class ArgumentList(unittest.TestCase):
    def test_probes_print_exactly_one_line(self):
        for flag, line in (("--check", UNAVAILABLE), ("--check-signature", UNSIGNED)):
            with self.subTest(flag=flag):
                result = run(BUILT, flag, as_user=False)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, line)
                self.assertEqual(result.stderr, b"")

    def test_every_other_list_is_a_usage_error(self):
        cases = [["--check", "x"], ["x", "--check"], ["--CHECK"], ["-check"], ["check"],
                 ["--check=1"], ["--check", "--check-signature"],
                 ["--check-signature", "--check"], ["--check-signature", "extra"], [""],
                 ["--check-signature="], ["--help"]]
        for args in cases:
            with self.subTest(args=args):
                result = run(BUILT, *args, as_user=False)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"")

    def test_an_empty_argument_vector_is_a_usage_error(self):
        # execve with no argv[0] at all (Python's own execve refuses that).
        code = ("import ctypes,os,sys; pid=os.fork()\n"
                "if pid==0:\n"
                "    libc=ctypes.CDLL(None); empty=(ctypes.c_char_p*1)(None)\n"
                "    libc.execve(sys.argv[1].encode(), empty, empty); os._exit(127)\n"
                "_, status = os.waitpid(pid, 0); print(os.waitstatus_to_exitcode(status))")
        result = subprocess.run([sys.executable, "-c", code, BUILT], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.stdout.strip(), "64", result.stderr)


class WithoutDisplay(unittest.TestCase):
    """run() passes no DISPLAY and no WAYLAND_DISPLAY: the probes above need none."""

    def test_a_windowed_start_says_so_in_one_line_and_exits_1(self):
        cases = {
            "nothing set": {},
            "both set but empty": {"DISPLAY": "", "WAYLAND_DISPLAY": ""},
            "the X11 platform asked for": {"QT_QPA_PLATFORM": "xcb"},
            "a Wayland session": {"XDG_SESSION_TYPE": "wayland", "QT_QPA_PLATFORM": "wayland"},
        }
        for name, env in cases.items():
            for program, as_user in ((BUILT, False), (INSTALLED, True)):
                with self.subTest(name, program=program):
                    result = run(program, as_user=as_user, env=env)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stdout, b"")
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertIn("no display found", lines[0])


def start_closed(program, as_user=True, env=None, traced=False):
    """A windowed start on the run's X display that must find the safe closed: returns its
    standard output and error once it showed its alert and that alert was answered with
    Return, or fails when no alert shows."""
    environment = {"DISPLAY": os.environ["DISPLAY"], "XAUTHORITY": os.environ["XAUTHORITY"],
                   "QT_QPA_PLATFORM": "xcb", **scratch_home(as_user)}
    environment.update(env or {})
    command = (["env", "-i", "PATH=/usr/bin:/bin"] +
               [f"{k}={v}" for k, v in environment.items()] +
               (["strace", "-f", "-o", "/dev/null"] if traced else []) + [program])
    if as_user:
        command = ["runuser", "-u", USER, "--"] + command
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                "^On-device safe unavailable$"], capture_output=True,
                               text=True, timeout=30)
        alert = found.stdout.split()[0] if found.returncode == 0 and found.stdout else None
    except subprocess.TimeoutExpired:
        alert = None
    if alert is not None:
        subprocess.run(["xdotool", "windowfocus", "--sync", alert, "key", "Return"],
                       capture_output=True, timeout=30)
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate(timeout=30)
    if alert is None:
        raise AssertionError(f"no unavailability alert; standard error: {err!r}")
    return out, err.decode()


class UnavailabilityCause(unittest.TestCase):
    """A windowed start that finds the safe closed shows its one alert and says why in one
    line on standard error; the probes stay silent (ArgumentList)."""

    def assertCause(self, started, *words):
        out, err = started
        self.assertEqual(out, b"")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("quorlen-safe: the safe stays closed: "), err)
        for word in words:
            self.assertIn(word, lines[0])

    def test_who_and_what_runs(self):
        cases = {
            "root": (BUILT, False, False, "never opens for root"),
            "the build folder's program": (BUILT, True, False, "not the installed program"),
            "the installed program, traced": (INSTALLED, True, True, "started traced"),
            "the installed program as root": (INSTALLED, False, False, "never opens for root"),
        }
        for name, (program, as_user, traced, words) in cases.items():
            with self.subTest(name):
                self.assertCause(start_closed(program, as_user=as_user, traced=traced), words)

    def test_without_the_guard(self):
        KEY_GUARD.stop()
        try:
            self.assertCause(start_closed(INSTALLED), "key guard does not answer",
                             "systemctl start quorlen-guard.socket",
                             "service quorlen-guard start")
        finally:
            KEY_GUARD.start()

    def test_without_the_policy(self):
        saved = POLICY + ".away"
        os.rename(POLICY, saved)
        try:
            self.assertTrue(wait_until(lambda: not polkit_knows_action()))
            self.assertCause(start_closed(INSTALLED), "polkit does not know the program's actions")
        finally:
            os.rename(saved, POLICY)
            self.assertTrue(wait_until(polkit_knows_action))

    def test_without_polkitd(self):
        subprocess.run([SERVICES, "stop-polkit", STATE], check=True)
        if polkit_answers():
            subprocess.run([SERVICES, "start", STATE], check=True)
            self.skipTest("polkitd was running before these tests; it is not theirs to stop")
        try:
            self.assertCause(start_closed(INSTALLED), "polkit authority does not answer")
        finally:
            subprocess.run([SERVICES, "start", STATE], check=True)


class SelfCheck(unittest.TestCase):
    def test_trusted_installed_build_as_the_test_user(self):
        self.assertEqual(run(INSTALLED, "--check-signature").stdout, SIGNED)

    def test_a_preload_the_user_owns_never_enters_the_program(self):
        # The setgid exec runs in secure-execution mode: the loader ignores the variable.
        home = os.path.expanduser(f"~{USER}")
        scratch = tempfile.mkdtemp(prefix="quorlen-probe-", dir=home)
        try:
            shutil.chown(scratch, USER, USER)
            marker = os.path.join(scratch, "loaded")
            library = os.path.join(scratch, "libpreload.so")
            source = ("#include <stdio.h>\n"
                      "__attribute__((constructor)) static void loaded(void) {\n"
                      f'    fclose(fopen("{marker}", "w"));\n'
                      "}\n")
            subprocess.run(["gcc", "-shared", "-fPIC", "-o", library, "-x", "c", "-"],
                           input=source.encode(), check=True)
            shutil.chown(library, USER, USER)
            # The library does load into a program without the setgid bit.
            run("/bin/true", env={"LD_PRELOAD": library})
            self.assertTrue(os.path.exists(marker))
            os.unlink(marker)
            self.assertEqual(run(INSTALLED, "--check-signature",
                                 env={"LD_PRELOAD": library}).stdout, SIGNED)
            self.assertFalse(os.path.exists(marker))
        finally:
            shutil.rmtree(scratch)

    def test_untrusted_runs(self):
        home = os.path.expanduser(f"~{USER}")
        scratch = tempfile.mkdtemp(prefix="quorlen-probe-", dir=home)
        # The installed program without the setgid bit, root-owned beside the original.
        plain_copy = INSTALLED + "-without-group"
        try:
            shutil.chown(scratch, USER, USER)
            # The same program in a folder the test user owns.
            own_copy = os.path.join(scratch, "quorlen-safe")
            shutil.copy(INSTALLED, own_copy)
            shutil.chown(own_copy, USER, USER)
            shutil.copy(INSTALLED, plain_copy)
            os.chmod(plain_copy, 0o755)
            cases = {
                "build tree, as root": (BUILT, False, False),
                "installed, as root": (INSTALLED, False, False),
                "installed, under a tracer": (INSTALLED, True, True),
                "a copy without the setgid bit": (plain_copy, True, False),
                "a copy the user owns": (own_copy, True, False),
            }
            for name, (program, as_user, traced) in cases.items():
                with self.subTest(name):
                    self.assertEqual(run(program, "--check-signature", as_user=as_user,
                                         traced=traced).stdout, UNSIGNED)
                    # The guard runs and polkit answers: only the guard's refusal is left.
                    self.assertEqual(run(program, "--check", as_user=as_user,
                                         traced=traced).stdout, UNAVAILABLE)
        finally:
            shutil.rmtree(scratch)
            os.unlink(plain_copy)


class Availability(unittest.TestCase):
    def test_installed_build_with_the_policy_is_available(self):
        self.assertEqual(run(INSTALLED, "--check").stdout, AVAILABLE)

    def test_probes_ask_polkit_nothing_once_it_answered_for_the_user(self):
        self.assertEqual(run(INSTALLED, "--check").stdout, AVAILABLE)
        monitor = subprocess.Popen(
            ["dbus-monitor", "--system",
             "type='method_call',interface='org.freedesktop.PolicyKit1.Authority'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            time.sleep(0.5)  # the monitor's match in place
            for _ in range(5):
                self.assertEqual(run(INSTALLED, "--check").stdout, AVAILABLE)
        finally:
            monitor.terminate()
            seen = monitor.communicate(timeout=10)[0]
        self.assertNotIn("member=CheckAuthorization", seen)

    def test_without_the_guard_it_is_unavailable(self):
        KEY_GUARD.stop()
        try:
            self.assertEqual(run(INSTALLED, "--check").stdout, UNAVAILABLE)
        finally:
            KEY_GUARD.start()
        self.assertEqual(run(INSTALLED, "--check").stdout, AVAILABLE)

    def test_the_system_bus_address_variable_is_ignored(self):
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            for address in ("unix:path=/nonexistent/bus", f"unix:path={folder}/other-bus"):
                with self.subTest(address=address):
                    result = run(INSTALLED, "--check", env={"DBUS_SYSTEM_BUS_ADDRESS": address})
                    self.assertEqual(result.stdout, AVAILABLE)

    def test_without_the_policy_it_is_unavailable(self):
        saved = POLICY + ".away"
        os.rename(POLICY, saved)
        try:
            self.assertTrue(wait_until(lambda: not polkit_knows_action()))
            self.assertEqual(run(INSTALLED, "--check").stdout, UNAVAILABLE)
        finally:
            os.rename(saved, POLICY)
            self.assertTrue(wait_until(polkit_knows_action))

    def test_without_polkitd_it_is_unavailable(self):
        subprocess.run([SERVICES, "stop-polkit", STATE], check=True)
        if polkit_answers():
            subprocess.run([SERVICES, "start", STATE], check=True)
            self.skipTest("polkitd was running before these tests; it is not theirs to stop")
        try:
            self.assertEqual(run(INSTALLED, "--check").stdout, UNAVAILABLE)
        finally:
            subprocess.run([SERVICES, "start", STATE], check=True)
        self.assertEqual(run(INSTALLED, "--check").stdout, AVAILABLE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
