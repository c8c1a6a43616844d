#!/usr/bin/env python3
"""The key guard against the real polkitd, driven by callers run as the test users.

Run as root by run-guard.sh, which starts the guard on a private socket, installs the
caller setgid to the guard's group (and a copy without the setgid bit), and passes their
paths. Each caller connects to the guard at start, then answers one line per command on
its standard input (see guard-caller.cpp); the scripted polkit agent, registered for that
caller, answers the owner's prompts and reports each one it saw. Test secrets travel only
through these pipes.
"""
import contextlib
import os
import pwd
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

GUARD = os.environ["QUORLEN_GUARD"]
SOCKET = os.environ["QUORLEN_GUARD_SOCKET"]
STATE = os.environ["QUORLEN_GUARD_STATE"]
LOG = os.environ["QUORLEN_GUARD_LOG"]
GROUP = os.environ["QUORLEN_GUARD_GROUP"]
CALLER = os.environ["QUORLEN_CALLER"]
CALLER_PLAIN = os.environ["QUORLEN_CALLER_PLAIN"]
AGENT = os.environ["QUORLEN_AGENT"]
WORK = os.environ["QUORLEN_WORK"]
USERS = {
    os.environ["QUORLEN_TEST_USER"]: os.environ["QUORLEN_TEST_PASSWORD"],
    os.environ["QUORLEN_TEST_USER2"]: os.environ["QUORLEN_TEST_PASSWORD2"],
}
USER, USER2 = USERS

COPY = "com.quorlen.safe.copy"
DELETE = "com.quorlen.safe.delete"
ACCOUNT = "6F1C2E0A-5B7D-4C33-9E2B-8A41D0C7F915"
OTHER_ACCOUNT = "0D9B6C4E-2A1F-4B8E-8C70-3E5F9A2D1B64"
# A dummy secret, new for each run, so that finding it anywhere else means it leaked.
SECRET = (b"\x00quorlen dummy \xff\xfe" + os.urandom(24)).hex()
TIMEOUT = 30

NOT_AVAILABLE = "error -25291"
BAD_PARAMETER = "error -50"
DOES_NOT_OPEN = "error -26275"


def user_environment(user):
    environment = {"PATH": "/usr/bin:/bin", "HOME": pwd.getpwnam(user).pw_dir}
    # What configures a sanitizer build's runtime passes through.
    environment.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    return environment


def run_as(user, command, **options):
    record = pwd.getpwnam(user)
    return subprocess.Popen(command, user=record.pw_uid, group=record.pw_gid, extra_groups=[],
                            env=user_environment(user), cwd=record.pw_dir, text=True,
                            **options)


class Lines:
    """Reads a process's standard output on a thread, one line at a time."""

    def __init__(self, stream):
        self._lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def next(self, timeout=TIMEOUT):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None


class Caller:
    """One caller of the guard, run as `user`, optionally under strace."""

    def __init__(self, user=USER, program=CALLER, socket=SOCKET, traced=False):
        command = [program, socket]
        if traced:
            command = ["strace", "-f", "-o", "/dev/null"] + command
        self.process = run_as(user, command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = Lines(self.process.stdout)
        ready = self.lines.next()
        if not ready or not ready.startswith("ready "):
            raise AssertionError(f"the caller did not start: {ready!r}")
        self.pid = int(ready.split()[1])

    def send(self, *words):
        self.process.stdin.write(" ".join(words) + "\n")
        self.process.stdin.flush()

    def ask(self, *words):
        """Sends a command and returns its answer line."""
        self.send(*words)
        answer = self.lines.next()
        if answer is None:
            raise AssertionError(f"no answer to {words[0]}")
        return answer

    def ok(self, *words):
        """Sends a command that must succeed; returns what follows "ok"."""
        answer = self.ask(*words)
        if not answer.startswith("ok"):
            raise AssertionError(f"{words[0]} answered {answer}")
        return answer[3:]

    def close(self):
        with contextlib.suppress(BrokenPipeError):
            self.process.stdin.close()
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class Agent:
    """The scripted polkit agent, registered for one process, answering each request with
    `answer` (password, wrong, cancel or hold)."""

    def __init__(self, pid, user, answer):
        folder = tempfile.mkdtemp(prefix="agent-", dir=WORK)
        os.chmod(folder, 0o755)
        answers = os.path.join(folder, "answers")
        with open(answers, "w") as f:
            f.write(answer + "\n")
        os.chmod(answers, 0o644)
        self.folder = folder
        environment = {"QUORLEN_TEST_PASSWORD": USERS[user]}
        record = pwd.getpwnam(user)
        self.process = subprocess.Popen(
            [AGENT, str(pid), answers], user=record.pw_uid, group=record.pw_gid,
            extra_groups=[], env=dict(user_environment(user), **environment), text=True,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.requests = []
        self.cancelled = []
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(TIMEOUT):
            raise AssertionError("the agent did not register")

    def _read(self):
        for line in self.process.stdout:
            kind, _, action = line.strip().partition(" ")
            if kind == "ready":
                self._ready.set()
            elif kind == "request":
                self.requests.append(action)
            elif kind == "cancelled":
                self.cancelled.append(action)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        shutil.rmtree(self.folder)


@contextlib.contextmanager
def session(answer="password", user=USER, agent=True, **caller_options):
    """A caller, and the agent registered for it (unless agent is False)."""
    caller = Caller(user=user, **caller_options)
    helper = None
    try:
        if agent:
            helper = Agent(caller.pid, user, answer)
        yield caller, helper
    finally:
        caller.close()
        if helper:
            helper.stop()


@contextlib.contextmanager
def other_guard(state):
    """A second guard on a socket of its own, keeping its device key in `state`."""
    folder = tempfile.mkdtemp(prefix="other-guard-", dir=WORK)
    os.chmod(folder, 0o755)
    socket = os.path.join(folder, "guard.socket")
    with open(os.path.join(folder, "guard.log"), "w") as log:
        guard = subprocess.Popen([GUARD, "--socket", socket, "--state-directory", state,
                                  "--program", CALLER, "--group", GROUP], stderr=log)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(socket):
            if guard.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the second guard did not start")
            time.sleep(0.05)
        yield socket
    finally:
        guard.terminate()
        guard.wait(timeout=10)
        shutil.rmtree(folder)


def sealed_secret(secret=SECRET, account=ACCOUNT, user=USER):
    with session(agent=False, user=user) as (caller, _):
        return caller.ok("seal", account, secret)


class Trusted(unittest.TestCase):
    """The installed caller, untraced: sealing needs no one, opening and deleting ask the
    owner once each."""

    def test_round_trip_asks_the_owner_once(self):
        with session("password") as (caller, agent):
            sealed = caller.ok("seal", ACCOUNT, SECRET)
            self.assertEqual(agent.requests, [], "sealing asked the owner")
            self.assertNotIn(SECRET, sealed)
            self.assertEqual(len(sealed) // 2, len(SECRET) // 2 + 29)
            self.assertNotEqual(caller.ok("seal", ACCOUNT, SECRET), sealed,
                                "the same nonce twice")
            self.assertEqual(caller.ok("open", ACCOUNT, sealed), SECRET)
            self.assertEqual(agent.requests, [COPY])
        # Nothing the guard writes holds the secret.
        with open(LOG, "rb") as log:
            written = log.read()
        self.assertNotIn(bytes.fromhex(SECRET)[1:], written)
        self.assertNotIn(SECRET.encode(), written)

    def test_delete_asks_the_owner_once(self):
        with session("password") as (caller, agent):
            self.assertEqual(caller.ask("delete", ACCOUNT), "ok")
            self.assertEqual(agent.requests, [DELETE])

    def test_the_owners_answers(self):
        sealed = sealed_secret()
        cases = [("open", "cancel", "error -128", COPY),
                 ("open", "wrong", "error -25293", COPY),
                 ("delete", "cancel", "error -128", DELETE),
                 ("delete", "wrong", "error -25293", DELETE)]
        for command, answer, expected, action in cases:
            with self.subTest(command=command, answer=answer):
                with session(answer) as (caller, agent):
                    words = [command, ACCOUNT] + ([sealed] if command == "open" else [])
                    self.assertEqual(caller.ask(*words), expected)
                    self.assertEqual(agent.requests, [action])

    def test_without_an_agent_nobody_can_be_asked(self):
        sealed = sealed_secret()
        with session(agent=False) as (caller, _):
            self.assertEqual(caller.ask("open", ACCOUNT, sealed), "error -25308")
            self.assertEqual(caller.ask("delete", ACCOUNT), "error -25308")

    def test_secret_sizes(self):
        cases = {"empty": (0, BAD_PARAMETER), "one byte": (1, "ok"),
                 "32,768 bytes": (32768, "ok"), "32,769 bytes": (32769, BAD_PARAMETER)}
        with session("password") as (caller, agent):
            for name, (size, expected) in cases.items():
                with self.subTest(name):
                    answer = caller.ask("seal", ACCOUNT, "a5" * size)
                    self.assertEqual(answer.split(" ")[0] if expected == "ok" else answer,
                                     expected)
            self.assertEqual(agent.requests, [])

    def test_a_caller_that_hangs_up_withdraws_the_prompt(self):
        sealed = sealed_secret()
        with session("hold") as (caller, agent):
            caller.send("open", ACCOUNT, sealed)
            self.assertTrue(wait_until(lambda: agent.requests == [COPY]), agent.requests)
            os.kill(caller.pid, signal.SIGKILL)
            self.assertTrue(wait_until(lambda: agent.cancelled == [COPY], seconds=3),
                            "the prompt stayed open after its caller ended")
        # The guard serves the next caller as before.
        with session(agent=False) as (caller, _):
            self.assertEqual(caller.ask("available"), "ok true")


class Refused(unittest.TestCase):
    """Callers the guard does not trust get "not available" for everything, and the owner
    is never asked."""

    def test_untrusted_callers(self):
        sealed = sealed_secret()
        library = os.path.join(pwd.getpwnam(USER).pw_dir, "libquorlen-guard-test.so")
        shutil.copy("/usr/lib/x86_64-linux-gnu/libz.so.1", library)
        shutil.chown(library, USER, USER)
        cases = {
            "without the setgid bit": ({"program": CALLER_PLAIN}, None),
            "started under a tracer": ({"traced": True}, None),
            "a user's library mapped after start": ({}, library),
        }
        try:
            for name, (options, load) in cases.items():
                with self.subTest(name), session("password", **options) as (caller, agent):
                    if load:
                        self.assertEqual(caller.ask("available"), "ok true")
                        self.assertEqual(caller.ask("load", load), "ok")
                    self.assertEqual(caller.ask("available"), "ok false")
                    self.assertEqual(caller.ask("seal", ACCOUNT, SECRET), NOT_AVAILABLE)
                    self.assertEqual(caller.ask("open", ACCOUNT, sealed), NOT_AVAILABLE)
                    self.assertEqual(caller.ask("delete", ACCOUNT), NOT_AVAILABLE)
                    self.assertEqual(agent.requests, [])
        finally:
            os.unlink(library)

    def test_no_guard_at_the_socket(self):
        with session(agent=False, socket=os.path.join(WORK, "nothing.socket")) as (caller, _):
            self.assertEqual(caller.ask("available"), "ok false")
            self.assertEqual(caller.ask("seal", ACCOUNT, SECRET), NOT_AVAILABLE)


class SealedBytes(unittest.TestCase):
    """Sealed bytes open only for the account, the user and the device key they were
    sealed for, and only after the owner's answer."""

    def test_bytes_that_do_not_open(self):
        sealed = sealed_secret()
        altered = sealed[:-2] + ("00" if sealed[-2:] != "00" else "01")
        cases = {
            "moved to another account": (USER, SOCKET, OTHER_ACCOUNT, sealed, DOES_NOT_OPEN),
            "opened by another user": (USER2, SOCKET, ACCOUNT, sealed, DOES_NOT_OPEN),
            "altered": (USER, SOCKET, ACCOUNT, altered, DOES_NOT_OPEN),
        }
        for name, (user, socket, account, data, expected) in cases.items():
            with self.subTest(name), session("password", user=user, socket=socket) as (
                    caller, agent):
                self.assertEqual(caller.ask("open", account, data), expected)
                self.assertEqual(agent.requests, [COPY])

    def test_bytes_of_another_length_are_refused_unasked(self):
        with session("password") as (caller, agent):
            for size in (1, 29, 32768 + 30):
                with self.subTest(bytes=size):
                    self.assertEqual(caller.ask("open", ACCOUNT, "01" * size), BAD_PARAMETER)
            self.assertEqual(agent.requests, [])

    def test_the_device_key(self):
        sealed = sealed_secret()
        # Kept where only root reads it, and used again by a guard started on the same state.
        self.assertEqual(os.stat(STATE).st_mode & 0o777, 0o700)
        key = os.stat(os.path.join(STATE, "device-key"))
        self.assertEqual((key.st_uid, key.st_mode & 0o777, key.st_size), (0, 0o600, 32))
        fresh = tempfile.mkdtemp(prefix="fresh-state-", dir=WORK)
        os.rmdir(fresh)
        cases = {"the same state": (STATE, SECRET), "a fresh state": (fresh, DOES_NOT_OPEN)}
        for name, (state, expected) in cases.items():
            with self.subTest(name), other_guard(state) as socket, session(
                    "password", socket=socket) as (caller, agent):
                answer = caller.ask("open", ACCOUNT, sealed)
                self.assertEqual(answer, expected if expected == DOES_NOT_OPEN else
                                 f"ok {expected}")
                self.assertEqual(agent.requests, [COPY])


def wait_until(condition, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


if __name__ == "__main__":
    unittest.main(verbosity=2)
