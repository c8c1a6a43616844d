"""Headless compositors for the Wayland tier, and the programs that run on them.

Bed starts mutter (headless, one virtual monitor, with Xwayland) on a private runtime folder
and opens a RemoteDesktop session, without which the seat has no keyboard or pointer.
SwayBed and KwinBed start headless sway and KWin, with or without Xwayland; neither runs as
root, so run them as an unprivileged user (run.sh does). Every process a bed starts is
stopped by its process id in stop(). Run inside dbus-run-session.
"""

import glob
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus

RD_NAME = "org.gnome.Mutter.RemoteDesktop"
RD_PATH = "/org/gnome/Mutter/RemoteDesktop"
RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
BTN_LEFT = 0x110


class Child:
    """A started program whose standard output is read line by line."""

    def __init__(self, argv, env, stdin=False):
        self.proc = subprocess.Popen(
            argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                self.lines.put(line.rstrip("\n"))
        except (OSError, ValueError):
            pass  # closed by stop()
        self.lines.put(None)

    def expect(self, prefix, timeout=10.0):
        """Returns the first unread line that starts with `prefix`; fails after `timeout`."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {prefix!r} within {timeout} s; saw {self.seen}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"ended before {prefix!r}; saw {self.seen}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def drain(self):
        """Moves every line printed so far into `seen`."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.seen
            if line is None:
                self.lines.put(None)
                return self.seen
            self.seen.append(line)

    def tell(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Sends `sig` to this program's process id and waits; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass
        return self.proc.returncode


class Bed:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="quorlen-wayland.")
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.name = "quorlen-wayland-%d" % os.getpid()
        self.children = []
        self.mutter = None
        self.display = None
        self.xauthority = None

    def start(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        self.log = open(os.path.join(self.work, "mutter.log"), "w+")
        self.mutter = subprocess.Popen(
            ["mutter", "--headless", "--wayland", "--wayland-display=" + self.name,
             "--virtual-monitor", "1280x800"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while time.monotonic() < end and self.display is None:
            if self.mutter.poll() is not None:
                raise RuntimeError("mutter ended: " + self._log())
            found = re.search(r"Using public X11 display (:\d+)", self._log())
            if found and os.path.exists(os.path.join(self.runtime, self.name)):
                self.display = found.group(1)
            time.sleep(0.1)
        if self.display is None:
            raise RuntimeError("mutter did not come up: " + self._log())
        auth = glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*"))
        self.xauthority = auth[0] if auth else None
        bus = dbus.SessionBus()
        for _ in range(100):
            if bus.name_has_owner(RD_NAME):
                break
            time.sleep(0.1)
        path = bus.get_object(RD_NAME, RD_PATH).CreateSession(dbus_interface=RD_NAME)
        self.session = dbus.Interface(bus.get_object(RD_NAME, path), RD_SESSION)
        self.session.Start()
        # The virtual devices come into being with their first event, which is lost: a
        # Shift press and a pointer move that nobody acts on.
        self.key(0xFFE1)
        self.session.NotifyPointerMotionRelative(dbus.Double(1), dbus.Double(1))
        time.sleep(0.5)

    def _log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def _servers(self):
        """The bed's own processes, stopped after its children, last started first."""
        return (self.mutter,)

    def stop(self):
        for child in reversed(self.children):
            child.stop(signal.SIGKILL, 5)
        for proc in self._servers():
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if getattr(self, "log", None) is not None:
            self.log.close()
        subprocess.run(["rm", "-rf", self.work], check=False)

    # ---- the session as programs see it ----

    def env(self, x11=True, path=None, **extra):
        """A GNOME Wayland session's environment; with x11, Xwayland's DISPLAY too."""
        env = {
            "PATH": path if path is not None else os.environ["PATH"],
            "HOME": self.work,
            "XDG_RUNTIME_DIR": self.runtime,
            "WAYLAND_DISPLAY": self.name,
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME",
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
        }
        if x11:
            env["DISPLAY"] = self.display
            if self.xauthority:
                env["XAUTHORITY"] = self.xauthority
        env.update(extra)
        return env

    def spawn(self, argv, env, stdin=False):
        child = Child(argv, env, stdin)
        self.children.append(child)
        return child

    # ---- input, as the user gives it ----

    def key(self, keysym):
        self.session.NotifyKeyboardKeysym(dbus.UInt32(keysym), True)
        self.session.NotifyKeyboardKeysym(dbus.UInt32(keysym), False)

    def click(self):
        self.session.NotifyPointerButton(dbus.Int32(BTN_LEFT), True)
        self.session.NotifyPointerButton(dbus.Int32(BTN_LEFT), False)

    # ---- the clipboard, read from outside ----

    def paste(self, *args, timeout=5):
        """Runs wl-paste ARGS; returns (exit status, bytes), or (None, b"") when it had not
        ended after `timeout` s (a read the clipboard's holder never answers) and was killed."""
        try:
            run = subprocess.run(["wl-paste", *args], env=self.env(x11=False),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, b""
        return run.returncode, run.stdout


class OtherBed(Bed):
    """A compositor other than GNOME's; subclasses start it and give the seat a keyboard."""

    desktop = None

    def __init__(self, xwayland):
        super().__init__()
        self.xwayland = xwayland
        self.compositor = None
        self.keyboard = None

    def _wait_for(self, found, what, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.compositor.poll() is not None:
                raise RuntimeError(f"{what} ended: " + self._log())
            if found():
                return
            time.sleep(0.1)
        raise RuntimeError(f"{what} did not come up: " + self._log())

    def _find_x_display(self):
        # Xwayland's listening socket, in the private /tmp/.X11-unix run.sh mounts.
        for _ in range(100):
            sockets = sorted(glob.glob("/tmp/.X11-unix/X*"))
            if sockets:
                self.display = ":" + sockets[0].rsplit("X", 1)[1]
                return
            time.sleep(0.1)
        raise RuntimeError("no Xwayland display: " + self._log())

    def _servers(self):
        return (self.keyboard, self.compositor)

    def env(self, x11=True, path=None, **extra):
        env = super().env(x11=x11 and self.display is not None, path=path, **extra)
        env["XDG_CURRENT_DESKTOP"] = self.desktop
        env["XDG_SESSION_DESKTOP"] = self.desktop.lower()
        return env

    def paste(self, *args):
        """Runs wl-paste ARGS as Bed.paste does. An empty clipboard gives (1, b"") without
        asking for its content: KWin's wl-paste waits forever there, even for the list. A list
        of types whose content is not served, a stale offer, gives (None, b"")."""
        listed = super().paste("-l", timeout=3)
        if listed[0] != 0 or not listed[1].strip():
            return 1, b""
        if args == ("-l",):
            return listed
        return super().paste(*args)


class SwayBed(OtherBed):
    """Headless sway 1.7 (wlroots, pixman renderer). Its seat has a keyboard only while a
    virtual keyboard client is connected: one wtype stays connected for the whole run."""

    desktop = "sway"

    def start(self):
        config = os.path.join(self.work, "sway.conf")
        with open(config, "w") as f:
            f.write("xwayland %s\n" % ("enable" if self.xwayland else "disable"))
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.work,
                   WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "SWAYSOCK"):
            env.pop(name, None)
        self.log = open(os.path.join(self.work, "sway.log"), "w+")
        self.compositor = subprocess.Popen(
            ["sway", "-c", config], env=env, stdout=self.log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL)

        def socket():
            names = [n for n in os.listdir(self.runtime)
                     if n.startswith("wayland-") and not n.endswith(".lock")]
            if names:
                self.name = names[0]
            return bool(names)
        self._wait_for(socket, "sway")
        if self.xwayland:
            self._find_x_display()
        self.keyboard = subprocess.Popen(
            ["wtype", "-s", "100000000", ""], env=self.env(x11=False),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        time.sleep(0.5)
        self._wtype("-k", "Shift_L")  # the first key after the keyboard appears is lost

    def _wtype(self, *args):
        subprocess.run(["wtype", *args], env=self.env(x11=False), check=True, timeout=5)

    def key(self, keysym):
        self._wtype(chr(keysym))


class KwinBed(OtherBed):
    """KWin 5.27 on its virtual backend. /usr/bin/kwin_wayland carries a file capability that
    an unprivileged user in a namespace cannot be granted, so a plain copy of it runs; input
    comes through KWin's fake-input protocol, spoken directly on the Wayland socket."""

    desktop = "KDE"

    def start(self):
        binary = os.path.join(self.work, "kwin_wayland")
        shutil.copyfile("/usr/bin/kwin_wayland", binary)  # without the file capability
        os.chmod(binary, 0o755)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.work,
                   KWIN_WAYLAND_NO_PERMISSION_CHECKS="1", QT_QPA_PLATFORM="offscreen")
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        self.log = open(os.path.join(self.work, "kwin.log"), "w+")
        argv = [binary, "--virtual", "--socket", self.name, "--width", "1280", "--height", "800"]
        if self.xwayland:
            argv.append("--xwayland")
        self.compositor = subprocess.Popen(
            argv, env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._wait_for(lambda: os.path.exists(os.path.join(self.runtime, self.name)), "kwin")
        if self.xwayland:
            self._find_x_display()
        self.fake_input = FakeInput(os.path.join(self.runtime, self.name))

    def key(self, keysym):
        self.fake_input.key(EVDEV_KEYS[keysym])

    def stop(self):
        if getattr(self, "fake_input", None) is not None:
            self.fake_input.close()
        super().stop()


# The evdev codes of the keys the tests press, by keysym.
EVDEV_KEYS = {0x6B: 37, 0x63: 46, 0x76: 47}


class FakeInput:
    """A client of KWin's org_kde_kwin_fake_input, in the Wayland wire format."""

    def __init__(self, path):
        import socket
        import struct
        self.struct = struct
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        registry = self._new_id()
        self._send(1, 1, self._uint(registry))  # wl_display.get_registry
        globals_ = self._roundtrip(registry)
        name, version = globals_["org_kde_kwin_fake_input"]
        self.fake = self._new_id()
        self._send(registry, 0, self._uint(name) + self._string("org_kde_kwin_fake_input") +
                   self._uint(min(version, 4)) + self._uint(self.fake))  # wl_registry.bind
        self._send(self.fake, 0, self._string("quorlen tests") + self._string("test input"))
        self._roundtrip(registry)

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _uint(self, value):
        return self.struct.pack("=I", value)

    def _string(self, text):
        data = text.encode() + b"\0"
        return self._uint(len(data)) + data + b"\0" * (-len(data) % 4)

    def _send(self, obj, opcode, payload):
        self.sock.sendall(self.struct.pack("=II", obj, (8 + len(payload)) << 16 | opcode) +
                          payload)

    def _roundtrip(self, registry):
        """Sends wl_display.sync and reads events until its callback; returns the globals
        the registry announced on the way."""
        callback = self._new_id()
        self._send(1, 0, self._uint(callback))
        found, buffer = {}, b""
        while True:
            while len(buffer) < 8 or len(buffer) < (self.struct.unpack_from("=I", buffer, 4)[0]
                                                    >> 16):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("the compositor closed the fake-input connection")
                buffer += chunk
            obj, word = self.struct.unpack_from("=II", buffer)
            size, opcode = word >> 16, word & 0xFFFF
            body, buffer = buffer[8:size], buffer[size:]
            if obj == registry and opcode == 0:  # wl_registry.global
                name, length = self.struct.unpack_from("=II", body)
                interface = body[8:8 + length - 1].decode()
                version = self.struct.unpack_from("=I", body, 8 + length + (-length % 4))[0]
                found[interface] = (name, version)
            elif obj == 1 and opcode == 0:  # wl_display.error
                raise RuntimeError("fake input refused")
            elif obj == callback:
                return found

    def key(self, code):
        for state in (1, 0):
            self._send(self.fake, 10, self._uint(code) + self._uint(state))  # keyboard_key
        self._roundtrip(0)

    def close(self):
        self.sock.close()
