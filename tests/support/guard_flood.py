#!/usr/bin/env python3
"""Floods the key guard's socket as the account it runs as; bounded in count and in time.

    guard_flood.py SOCKET KIND COUNT SECONDS [MIB | BYTES | PROGRAM]

KIND is one of
  silent      COUNT connections that send nothing;
  handshaken  COUNT connections that finish the handshake and then send nothing;
  unfinished  COUNT connections that start the handshake and never finish it, each one the
              guard closes replaced at once;
  churn       connect and close at once, as fast as the guard takes them (COUNT unused);
  endless     COUNT connections that send one endless AUTH line;
  large       COUNT connections that finish the handshake and then send one method call
              whose body declares MIB MiB and carries that much;
  brim        COUNT connections that finish the handshake and then send all but the last
              byte of one method call of BYTES bytes, and hold there;
  program     PROGRAM --check run again and again, as fast as it ends (COUNT unused).

It prints "ready ..." once its connections stand (large and churn start at once), holds
them until its standard input closes or SECONDS have passed, then prints "done ..." with
what it saw: how many connected, how many the guard closed, how many bytes it took.

The guard's tests run it through Flood, below, as another account.
"""
import contextlib
import errno
import os
import pwd
import resource
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

HANDSHAKE_WAIT = 2.0


def auth_line():
    return b"AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n"


def connect(path, timeout=HANDSHAKE_WAIT):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
    except OSError:
        s.close()
        raise
    return s


def read_line(s):
    line = b""
    while not line.endswith(b"\r\n") and len(line) < 4096:
        chunk = s.recv(1)
        if not chunk:
            return None
        line += chunk
    return line


def handshake(s):
    """The client's side of the D-Bus handshake; True when the guard said OK."""
    try:
        s.sendall(b"\0" + auth_line())
        reply = read_line(s)
        if not reply or not reply.startswith(b"OK "):
            return False
        s.sendall(b"BEGIN\r\n")
        return True
    except OSError:
        return False


def marshal_call(member, body_size):
    """The start of a method call Seal(s ay) of the guard's interface whose body declares
    body_size bytes: the header and the body up to the array's bytes; and how many array
    bytes are left to send."""
    message = bytearray(b"l\x01\x00\x01" + struct.pack("<II", body_size, 1) + b"\0\0\0\0")

    def align(to):
        message.extend(b"\0" * (-len(message) % to))

    for code, signature, value in ((1, b"o", b"/com/quorlen/safe/Guard"),
                                   (2, b"s", b"com.quorlen.safe.Guard1"),
                                   (3, b"s", member.encode()), (8, b"g", b"say")):
        align(8)
        message.extend(bytes([code, 1]) + signature + b"\0")
        if signature == b"g":
            message.extend(bytes([len(value)]) + value + b"\0")
        else:
            align(4)
            message.extend(struct.pack("<I", len(value)) + value + b"\0")
    struct.pack_into("<I", message, 12, len(message) - 16)
    align(8)
    body = len(message)
    account = b"6F1C2E0A-5B7D-4C33-9E2B-8A41D0C7F915"
    message.extend(struct.pack("<I", len(account)) + account + b"\0")
    align(4)
    array_bytes = body_size - (len(message) - body) - 4
    message.extend(struct.pack("<I", array_bytes))
    return bytes(message), array_bytes


def stdin_closed(selector, timeout):
    for key, _ in selector.select(timeout):
        if key.data == "stdin":
            if not os.read(sys.stdin.fileno(), 4096):
                return True
    return False


class Held:
    """Connections held open, watched for the guard closing them."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.selector.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
        self.open = set()
        self.connected = 0
        self.closed = 0
        self.failed = 0
        self.refused_errors = {}

    def add(self, s):
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ, "peer")
        self.open.add(s)
        self.connected += 1

    def failure(self, error):
        self.failed += 1
        name = errno.errorcode.get(error.errno, str(error)) if isinstance(error, OSError) \
            else str(error)
        self.refused_errors[name] = self.refused_errors.get(name, 0) + 1

    def poll(self, timeout):
        """Counts connections the guard closed; True when standard input closed."""
        stop = False
        for key, _ in self.selector.select(timeout):
            if key.data == "stdin":
                stop = stop or not os.read(sys.stdin.fileno(), 4096)
                continue
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.selector.unregister(s)
                self.open.discard(s)
                s.close()
                self.closed += 1
        return stop

    def close_all(self):
        for s in list(self.open):
            self.selector.unregister(s)
            s.close()
        self.open.clear()

    def summary(self):
        errors = ",".join(f"{k}:{v}" for k, v in sorted(self.refused_errors.items()))
        return (f"connected={self.connected} closed_by_guard={self.closed} "
                f"still_open={len(self.open)} failed={self.failed} errors={errors or '-'}")


def hold(held, deadline):
    while time.monotonic() < deadline:
        if held.poll(min(0.2, max(0.0, deadline - time.monotonic()))):
            break


def standing(path, kind, count, seconds):
    deadline = time.monotonic() + seconds
    held = Held()
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        try:
            s = connect(path)
        except OSError as error:
            held.failure(error)
            continue
        if kind == "handshaken" and not handshake(s):
            s.close()
            held.failure(OSError(errno.ECONNRESET, "no handshake"))
            continue
        if kind == "unfinished":
            try:
                s.sendall(b"\0" + auth_line()[:10])
            except OSError as error:
                s.close()
                held.failure(error)
                continue
        held.add(s)
        held.poll(0)
    print(f"ready {held.summary()}", flush=True)
    if kind != "unfinished":
        hold(held, deadline)
    else:
        renewed = 0
        while time.monotonic() < deadline:
            if held.poll(0.05):
                break
            while len(held.open) < count and time.monotonic() < deadline:
                try:
                    s = connect(path, timeout=0.5)
                    s.sendall(b"\0" + auth_line()[:10])
                except OSError as error:
                    held.failure(error)
                    break
                held.add(s)
                renewed += 1
        print(f"renewed={renewed}", flush=True)
    print(f"done {held.summary()}", flush=True)
    held.close_all()


def churn(path, seconds):
    deadline = time.monotonic() + seconds
    connected = 0
    errors = {}
    print("ready", flush=True)
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
    while time.monotonic() < deadline:
        for _ in range(50):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
                connected += 1
            except OSError as error:
                name = errno.errorcode.get(error.errno, str(error))
                errors[name] = errors.get(name, 0) + 1
            s.close()
        if stdin_closed(selector, 0):
            break
    listed = ",".join(f"{k}:{v}" for k, v in sorted(errors.items()))
    print(f"done connected={connected} errors={listed or '-'}", flush=True)


def endless(path, count, seconds):
    """Each connection sends an AUTH line that never ends; counts what the guard took."""
    deadline = time.monotonic() + seconds
    taken = [0] * count
    closed = [False] * count

    def one(i):
        try:
            s = connect(path)
            s.settimeout(1.0)
            s.sendall(b"\0AUTH EXTERNAL ")
            chunk = b"3" * 65536
            while time.monotonic() < deadline and not stop.is_set():
                try:
                    taken[i] += s.send(chunk)
                except socket.timeout:
                    continue
        except OSError:
            closed[i] = True

    stop = threading.Event()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    print("ready", flush=True)
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
    while time.monotonic() < deadline and any(t.is_alive() for t in threads):
        if stdin_closed(selector, 0.2):
            break
    stop.set()
    for t in threads:
        t.join()
    print(f"done bytes_taken={sum(taken)} max_per_connection={max(taken)} "
          f"closed_by_guard={sum(closed)}", flush=True)


def large(path, count, mib, seconds):
    """count connections, each sending a call whose body declares mib MiB."""
    deadline = time.monotonic() + seconds
    results = [None] * count
    size = mib << 20

    def one(i):
        sent = 0
        try:
            s = connect(path)
            if not handshake(s):
                results[i] = ("no-handshake", 0)
                return
            s.settimeout(10)
            head, remaining = marshal_call("Seal", size)
            s.sendall(head)
            sent = len(head)
            chunk = b"\xa5" * (1 << 20)
            while remaining > 0 and time.monotonic() < deadline:
                n = s.send(chunk[:remaining])
                sent += n
                remaining -= n
            s.settimeout(max(0.1, deadline - time.monotonic()))
            reply = s.recv(4096)
            results[i] = ("answered" if reply else "closed", sent)
        except OSError as error:
            results[i] = (errno.errorcode.get(error.errno, "closed") if error.errno else "closed",
                          sent)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    print("ready", flush=True)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    outcomes = {}
    for outcome, _ in results:
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    listed = ",".join(f"{k}:{v}" for k, v in sorted(outcomes.items()))
    print(f"done outcomes={listed} max_bytes_sent={max(sent for _, sent in results)}",
          flush=True)


def brim(path, count, total, seconds):
    """count connections, each holding a call of `total` bytes but for its last byte."""
    deadline = time.monotonic() + seconds
    held = Held()
    probe, _ = marshal_call("Seal", 1024)
    header = len(probe) - 44  # the bytes before the body: (s ay)'s start takes 44 here
    for _ in range(count):
        try:
            s = connect(path)
            if not handshake(s):
                raise OSError(errno.ECONNRESET, "no handshake")
            head, array_bytes = marshal_call("Seal", total - header)
            s.sendall(head + b"\xa5" * (array_bytes - 1))
        except OSError as error:
            held.failure(error)
            continue
        held.add(s)
    print(f"ready {held.summary()}", flush=True)
    hold(held, deadline)
    print(f"done {held.summary()}", flush=True)
    held.close_all()


def program_loop(program, seconds):
    """Runs `program --check` again and again; counts how it answered."""
    deadline = time.monotonic() + seconds
    answers = {}
    print("ready", flush=True)
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
    while time.monotonic() < deadline and not stdin_closed(selector, 0):
        out = subprocess.run([program, "--check"], capture_output=True, timeout=30).stdout
        key = out.decode(errors="replace").strip() or "(nothing)"
        answers[key] = answers.get(key, 0) + 1
    listed = ",".join(f"{k}:{v}" for k, v in sorted(answers.items()))
    print(f"done runs={sum(answers.values())} answers={listed or '-'}", flush=True)


def main():
    path, kind, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    if kind in ("silent", "handshaken", "unfinished"):
        standing(path, kind, count, seconds)
    elif kind == "churn":
        churn(path, seconds)
    elif kind == "endless":
        endless(path, count, seconds)
    elif kind == "large":
        large(path, count, int(sys.argv[5]), seconds)
    elif kind == "brim":
        brim(path, count, int(sys.argv[5]), seconds)
    elif kind == "program":
        program_loop(sys.argv[5], seconds)
    else:
        sys.exit(f"unknown kind {kind}")


class Flood:
    """This program run `processes` times as `user` against SOCKET, holding its floods until
    finish() (SECONDS at most): with `group` as its effective group when given (what the
    exec of a setgid program gets) and only `extra_groups` as supplementary groups. `ready`
    holds each run's "ready ..." line, or "(ready: no line)" for a run that gave none."""

    def __init__(self, socket_path, user, kind, count, seconds, extra=0, processes=1,
                 group=None, extra_groups=()):
        record = pwd.getpwnam(user)
        environment = {"PATH": "/usr/bin:/bin", "HOME": record.pw_dir}
        # What configures a sanitizer build's runtime passes through (the program kind).
        environment.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        command = ["python3", os.path.abspath(__file__), socket_path, kind, str(count),
                   str(seconds), str(extra)]
        self.drivers = [subprocess.Popen(
            command, user=record.pw_uid, group=group or record.pw_gid,
            extra_groups=list(extra_groups), env=environment, cwd=record.pw_dir, text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=self._more_files)
            for _ in range(processes)]
        self.ready = [self._line(driver, "ready", seconds + 120) for driver in self.drivers]

    @staticmethod
    def _more_files():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    @staticmethod
    def _line(driver, prefix, seconds):
        result = []

        def read():
            for line in driver.stdout:
                if line.startswith(prefix):
                    result.append(line.strip())
                    return
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(seconds)
        return result[0] if result else f"({prefix}: no line)"

    def finish(self):
        """Ends every run (closing its standard input); returns each one's "done ..." line."""
        for driver in self.drivers:
            with contextlib.suppress(BrokenPipeError):
                driver.stdin.close()
        done = [self._line(driver, "done", 120) for driver in self.drivers]
        for driver in self.drivers:
            try:
                driver.wait(timeout=30)
            except subprocess.TimeoutExpired:
                driver.kill()
                driver.wait()
            driver.stdout.close()
        return done


if __name__ == "__main__":
    main()
