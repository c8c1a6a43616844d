"""What the key guard's adapter tests and bench/guard share: callers of the guard run as
the test users, the scripted polkit agent, guards started on sockets of their own, and a
software TPM on a private socket.

The tier scripts (run-guard.sh, run-tpm.sh, through tests/support/guard-tier.sh) install
the caller setgid to the guard's group (and a copy without the setgid bit), start polkitd,
and pass the paths in the environment. Each caller connects to a guard at start, then
answers one line per command on its standard input (see guard-caller.cpp); the agent,
registered for that caller, answers the owner's prompts and reports each one it saw. Test
secrets travel only through these pipes.
"""
import contextlib
import os
import pwd
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

GUARD = os.environ["QUORLEN_GUARD"]
GROUP = os.environ["QUORLEN_GUARD_GROUP"]
CALLER = os.environ["QUORLEN_CALLER"]
CALLER_PLAIN = os.environ["QUORLEN_CALLER_PLAIN"]
AGENT = os.environ["QUORLEN_AGENT"]
WORK = os.environ["QUORLEN_WORK"]
# The guard the tier script started, if it started one.
SOCKET = os.environ.get("QUORLEN_GUARD_SOCKET")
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
NAME_CHANGED = "error -25304"
SANITIZER_REPORT = re.compile(r"ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|runtime error: ")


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
        self.traced = traced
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

    def _next(self):
        line = self.lines.next()
        if line is None:
            raise AssertionError("the caller gave no answer")
        return line

    def answer(self):
        """The next answer line, with the bytes an "ok" carries replaced by their count, so
        that no failure message shows a secret."""
        kind, _, rest = self._next().partition(" ")
        if kind == "ok" and rest not in ("", "true", "false"):
            return f"ok ({len(rest) // 2} bytes)"
        return " ".join(filter(None, (kind, rest)))

    def ask(self, *words):
        """Sends a command and returns its answer, as answer() shows it."""
        self.send(*words)
        return self.answer()

    def ok(self, *words):
        """Sends a command that must succeed; returns the bytes that follow "ok", in hex."""
        self.send(*words)
        kind, _, rest = self._next().partition(" ")
        if kind != "ok":
            raise AssertionError(f"{words[0]} answered {kind} {rest}")
        return rest

    def close(self):
        if self.traced and self.process.poll() is None:
            # Ended by a signal: its own exit would run a sanitizer build's leak check,
            # which cannot work in a process that strace traces.
            os.kill(self.pid, signal.SIGKILL)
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
        self.messages = []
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
            elif kind == "message":
                self.messages.append(bytes.fromhex(action).decode())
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



def wait_until(condition, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Guard:
    """A guard started here on a socket of its own, keeping its device key in `state`, with
    `options` added to its command line (no TPM unless they name one). stop() fails when
    it does not end cleanly on SIGTERM or its log holds a sanitizer report."""

    def __init__(self, state, *options):
        self.folder = tempfile.mkdtemp(prefix="guard-", dir=WORK)
        os.chmod(self.folder, 0o755)
        self.socket = os.path.join(self.folder, "guard.socket")
        self.log_path = os.path.join(self.folder, "guard.log")
        if "--tpm" not in options:
            options += ("--tpm", "none")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [GUARD, "--socket", self.socket, "--state-directory", state, "--program",
                 CALLER, "--group", GROUP, *options], stderr=log)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop(check=False)
                raise AssertionError(f"the guard did not start:\n{self.log()}")
            time.sleep(0.005)

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def stop(self, check=True):
        """Ends the guard; returns its log."""
        if self.process.poll() is None:
            self.process.terminate()
        status = self.process.wait(timeout=10)
        written = self.log()
        shutil.rmtree(self.folder)
        if check and (status != 0 or SANITIZER_REPORT.search(written)):
            raise AssertionError(f"the guard ended with status {status}:\n{written}")
        return written

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self.process.poll() is None or os.path.exists(self.folder):
            self.stop(check=exception[0] is None)


def guard_status(state, *options):
    """`quorlen-guard --status` for `state`: its exit status and its line."""
    if "--tpm" not in options:
        options += ("--tpm", "none")
    result = subprocess.run([GUARD, "--status", "--state-directory", state, "--group", GROUP,
                             *options], capture_output=True, text=True, timeout=TIMEOUT)
    return result.returncode, result.stdout.strip()


class SoftwareTpm:
    """A software TPM (swtpm) on a private socket. Its state folder is the TPM: started again
    on the same folder it is the same TPM, with the same storage key. It serves one client
    at a time, so only one guard (or --status) may use it at once."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="swtpm-", dir=WORK)
        self.state = os.path.join(self.folder, "state")
        os.mkdir(self.state)
        self.socket = os.path.join(self.folder, "tpm.socket")
        self.tcti = f"swtpm:path={self.socket}"
        self.process = None
        self.start()

    def start(self):
        for path in (self.socket, self.socket + ".ctrl"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
        with open(os.path.join(self.folder, "swtpm.log"), "a") as log:
            self.process = subprocess.Popen(
                ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state}",
                 "--server", f"type=unixio,path={self.socket}",
                 "--ctrl", f"type=unixio,path={self.socket}.ctrl", "--flags", "startup-clear"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not wait_until(lambda: os.path.exists(self.socket) and os.path.exists(
                self.socket + ".ctrl"), seconds=10):
            raise AssertionError("the software TPM did not start")

    def kill(self):
        """Ends the TPM at once, as a TPM that goes away would."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
        shutil.rmtree(self.folder)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
