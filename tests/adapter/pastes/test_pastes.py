"""The paste tier: the owner copies a key in this program (the real controller and X11
clipboard, tests/adapter/pastes/paste_owner.cpp) and pastes it into real programs, by keyboard
and by their menu, driven with xdotool on a private X server with openbox; and programs the
owner does not paste into ask for it in the same session and get nothing.

Run by tests/adapter/run-pastes.sh, which starts the X server, the window manager and a
session bus, and names the build folder (QUORLEN_BUILD) and a private folder
(QUORLEN_PASTES_WORK). The key is new for every run; it reaches the programs through their
standard input or files in the private folder, never their arguments or environment. Every
program here reports only "pasted len=N match=0|1" and compares itself."""

import json
import os
import re
import secrets
import subprocess
import threading
import time
import unittest

from Xlib import X, display, error

BUILD = os.environ["QUORLEN_BUILD"]
WORK = os.environ["QUORLEN_PASTES_WORK"]
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
OWNER = os.path.join(BUILD, "tests/adapter/pastes/quorlen_paste_owner")
QT_TARGET = os.path.join(BUILD, "tests/adapter/pastes/quorlen_paste_qt_target")

# Outside ASCII too, so a target that decodes the paste wrongly does not match.
KEY = "paste-\u00e9\u20ac-" + secrets.token_hex(8)
KEY_BYTES = KEY.encode()
PASTED = "pasted len=%d match=1" % len(KEY_BYTES)
REPORT = re.compile(r"pasted len=(\d+) match=[01]")
COPIED = "copied Copied for 20 seconds. Paste only into the intended trusted app."

x = display.Display()
ID_MASK = x.display.info.resource_id_mask
NET_WM_NAME = x.intern_atom("_NET_WM_NAME")


def wait(what, test, timeout=10):
    """test()'s first true value, asked every 50 ms; fails after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(0.05)


def xdotool(*args):
    done = subprocess.run(["xdotool", *args], timeout=20, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    # It also writes passing complaints (a property read while the window manager changes
    # it): only a failure's are worth showing.
    if done.returncode != 0:
        raise AssertionError("xdotool %s: %s" % (" ".join(args), done.stderr.strip()))


def private_file(name, data):
    """A file only this test's user may read, in the private folder."""
    path = os.path.join(WORK, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def find_window(name):
    """The last viewable window whose name matches `name`, or None."""
    # Windows that go while it looks make it complain: not a failure.
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return int(found.stdout.split()[-1]) if found.stdout.split() else None


def client(window):
    return window & ~ID_MASK


def focused_client():
    focus = x.get_input_focus().focus
    return None if isinstance(focus, int) else client(focus.id)


def activate(window):
    """Gives `window` the focus as a click on it would, through the window manager."""
    xdotool("windowactivate", "--sync", str(window))
    wait("the focus on window %d" % window, lambda: focused_client() == client(window))


def window_name(window):
    prop = x.create_resource_object("window", window).get_full_property(NET_WM_NAME, 0)
    return bytes(prop.value).decode(errors="replace") if prop else ""


def menus():
    """The menus on screen: viewable override-redirect windows of some size."""
    shown = set()
    for w in x.screen().root.query_tree().children:
        try:
            attributes = w.get_attributes()
            if attributes.map_state != X.IsViewable or not attributes.override_redirect:
                continue
            g = w.get_geometry()
        except (error.BadWindow, error.BadDrawable):  # gone meanwhile
            continue
        if g.width > 20 and g.height > 20 and g.x + g.width > 0 and g.y + g.height > 0:
            shown.add(w.id)
    return shown


class Program:
    """A process of the test whose standard output is read line by line."""

    def __init__(self, argv, first_line=None):
        self.process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if first_line is not None:
            self.process.stdin.write(first_line + b"\n")
            self.process.stdin.flush()

    def _read(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def say(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def count(self):
        with self.lock:
            return len(self.lines)

    def expect(self, prefix, since=0, timeout=10):
        """The first line from `since` on that starts with `prefix`."""
        def found():
            with self.lock:
                return next((l for l in self.lines[since:] if l.startswith(prefix)), None)
        return wait("%r from %s" % (prefix, os.path.basename(self.process.args[0])), found,
                    timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


owner = None


def setUpModule():
    global owner
    owner = Program([OWNER], KEY_BYTES)
    owner.window = int(owner.expect("ready window=").split("=", 1)[1])


def tearDownModule():
    owner.stop()


def copy():
    """The owner copies the key in this program's window, which has the focus then."""
    activate(owner.window)
    since = owner.count()
    owner.say("copy")
    return owner.expect("copied", since)


def clear():
    """The controller's clear, as at the end of the 20 seconds; its status line."""
    since = owner.count()
    owner.say("clear")
    return owner.expect("cleared", since)[len("cleared "):]


class Target:
    """A program the owner pastes into: started once for its tests."""

    keys = "ctrl+v"
    field = (60, 25)  # where its text field is, in its window

    def start(self):
        raise NotImplementedError

    def stop(self):
        self.program.stop()

    def mark(self):
        """What has been reported so far, for new_report."""
        return self.program.count()

    def new_report(self, mark):
        """A report of a non-empty paste made after `mark`, or None."""
        with self.program.lock:
            return next((l for l in self.program.lines[mark:]
                         if REPORT.match(l) and not l.startswith("pasted len=0 ")), None)

    def last_report(self):
        with self.program.lock:
            return next((l for l in reversed(self.program.lines) if REPORT.match(l)), None)

    def prepare(self):
        """Puts the pointer and the text cursor in the text field, and empties it."""
        xdotool("mousemove", "--window", str(self.window), *map(str, self.field))
        xdotool("click", "1")
        if self.last_report() not in (None, "pasted len=0 match=0"):
            xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
            wait("the emptied field", lambda: self.last_report() == "pasted len=0 match=0")

    def paste_by_menu(self):
        """Paste from the field's context menu: its Paste item's mnemonic."""
        before = menus()
        xdotool("click", "3")
        wait("the context menu", lambda: menus() - before)
        xdotool("key", "p")


class StreamTarget(Target):
    """A target that prints its reports and its window on standard output."""

    argv = None

    def start(self):
        self.program = Program(self.argv, KEY_BYTES)
        self.window = int(self.program.expect("ready window=", timeout=30).split("=", 1)[1])


class GtkTarget(StreamTarget):
    argv = [PYTHON, os.path.join(HERE, "gtk_target.py")]


class QtTarget(StreamTarget):
    argv = [QT_TARGET]


class XtermTarget(Target):
    """xterm running a program that reports what the terminal hands it. Ctrl+Shift+V pastes
    the CLIPBOARD; its menus have no paste, so the middle button, with selectToClipboard,
    stands in for one."""

    keys = "ctrl+shift+v"
    field = (40, 40)

    def start(self):
        self.report = private_file("xterm.report", b"")
        expected = private_file("xterm.expected", KEY_BYTES + b"\n")
        self.program = Program([
            "xterm", "-T", "xterm-paste-target",
            "-xrm", "XTerm*VT100.translations: #override "
                    "Ctrl Shift <Key>V: insert-selection(CLIPBOARD)",
            "-xrm", "XTerm*selectToClipboard: true",
            "-e", PYTHON, os.path.join(HERE, "xterm_sink.py"), self.report, expected])
        wait("xterm's program", lambda: self.lines())
        self.window = wait("xterm's window", lambda: find_window("^xterm-paste-target$"),
                           timeout=30)

    def lines(self):
        with open(self.report) as f:
            return f.read().splitlines()

    def mark(self):
        return len(self.lines())

    def new_report(self, mark):
        return next((l for l in self.lines()[mark:] if REPORT.match(l)), None)

    def prepare(self):
        # Each paste is reported by itself: nothing to empty.
        xdotool("mousemove", "--window", str(self.window), *map(str, self.field))

    def paste_by_menu(self):
        xdotool("click", "2")


class BrowserTarget(Target):
    """A browser showing a page of a text area whose title reports each change."""

    field = (300, 300)

    def page(self):
        script = json.dumps(KEY)  # \u escapes: the page is ASCII
        html = """<!doctype html><html><head><meta charset="utf-8"><title>web-target</title>
<style>body { margin: 0 } textarea { position: absolute; inset: 0; border: 0 }</style></head>
<body><textarea id="t" autofocus spellcheck="false"></textarea><script>
const expected = %s;
const t = document.getElementById("t");
t.addEventListener("input", () => {
  const v = t.value;
  document.title = "pasted len=" + new TextEncoder().encode(v).length +
    " match=" + (v.length > 0 && v === expected ? 1 : 0);
});
</script></body></html>
""" % script
        return "file://" + private_file("page-%s.html" % type(self).__name__, html.encode())

    def start(self):
        self.program = Program(self.argv(self.page()))
        self.window = wait("the browser's window", lambda: find_window("^web-target "),
                           timeout=90)

    def last_report(self):
        found = REPORT.search(window_name(self.window))
        return found.group(0) if found else None

    def mark(self):
        return None

    def new_report(self, mark):
        report = self.last_report()
        return report if report and not report.startswith("pasted len=0 ") else None


class ChromiumTarget(BrowserTarget):
    def argv(self, page):
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []  # refuses root otherwise
        return ["chromium", *sandbox, "--user-data-dir=" + os.path.join(WORK, "chromium"),
                "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-features=Translate", page]


class FirefoxTarget(BrowserTarget):
    PREFERENCES = {
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "startup.homepage_welcome_url": "",
        "startup.homepage_welcome_url.additional": "",
        "browser.aboutwelcome.enabled": False,
        "trailhead.firstrun.didSeeAboutWelcome": True,
        "datareporting.policy.dataSubmissionEnabled": False,
        "datareporting.policy.firstRunURL": "",
        "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.auto": False,
        "browser.sessionstore.resume_from_crash": False,
        "browser.translations.automaticallyPopup": False,
        "browser.sessionstore.privacy_level": 2,  # keeps no text typed or pasted
    }

    def argv(self, page):
        profile = os.path.join(WORK, "firefox")
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in self.PREFERENCES.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        return ["firefox-esr", "--no-remote", "--profile", profile, page]


class Pastes:
    """The owner's pastes into one program: by keyboard and by its menu."""

    target_class = None

    @classmethod
    def setUpClass(cls):
        cls.target = cls.target_class()
        cls.target.start()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()

    def paste(self, how):
        """Copies, pastes into the target `how`, clears; what the target reported."""
        target = self.target
        self.assertEqual(copy(), COPIED)
        activate(target.window)
        target.prepare()
        mark = target.mark()
        try:
            if how == "keyboard":
                xdotool("key", "--clearmodifiers", target.keys)
            else:
                target.paste_by_menu()
            report = wait("a paste into %s" % type(target).__name__,
                          lambda: target.new_report(mark))
        except AssertionError as failed:
            # Whether the program refused the target is what the status line says then.
            raise AssertionError("%s; the status line at the clear: %s"
                                 % (failed, clear())) from None
        finally:
            if menus():
                xdotool("key", "Escape")
        status = clear()
        # Not a failure by itself: a target may also ask while it lacks the focus.
        if "refused" in status:
            print("\n  the status line at the clear: %s" % status, end=" ", flush=True)
        return report

    def test_keyboard(self):
        self.assertEqual(self.paste("keyboard"), PASTED)

    def test_menu(self):
        self.assertEqual(self.paste("menu"), PASTED)


class XtermPastes(Pastes, unittest.TestCase):
    target_class = XtermTarget


class GtkPastes(Pastes, unittest.TestCase):
    target_class = GtkTarget


class QtPastes(Pastes, unittest.TestCase):
    target_class = QtTarget


class ChromiumPastes(Pastes, unittest.TestCase):
    target_class = ChromiumTarget


class FirefoxPastes(Pastes, unittest.TestCase):
    target_class = FirefoxTarget


class Refusals(unittest.TestCase):
    """Programs that ask for the key while the owner pastes into another get nothing, and
    the status line names them at the clear; the owner's paste still gets the key."""

    @classmethod
    def setUpClass(cls):
        cls.target = QtTarget()
        cls.target.start()
        cls.reader = Program([PYTHON, os.path.join(HERE, "other_reader.py")], KEY_BYTES)
        cls.reader.window = int(cls.reader.expect("mapped window=").split("=", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.reader.stop()
        cls.target.stop()

    def paste_beside(self, read):
        """Copies, gives the Qt target the focus, runs `read`, pastes into the target by
        keyboard, clears; returns what `read` returned, the paste's report, the status."""
        self.assertEqual(copy(), COPIED)
        activate(self.target.window)
        try:
            got = read()
            self.target.prepare()
            mark = self.target.mark()
            xdotool("key", "--clearmodifiers", "ctrl+v")
            pasted = wait("the paste", lambda: self.target.new_report(mark))
        finally:
            status = clear()
        return got, pasted, status

    def test_xclip_gets_nothing(self):
        def read():
            def xclip(*args):
                return subprocess.run(["xclip", "-o", "-selection", "clipboard", *args],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      timeout=10)
            text, types = xclip(), xclip("-t", "TARGETS")
            return text.returncode, len(text.stdout), types.stdout.split()
        (code, length, types), pasted, status = self.paste_beside(read)
        self.assertNotEqual(code, 0)
        self.assertEqual(length, 0)
        self.assertIn(b"UTF8_STRING", types)  # the types are no secret
        self.assertEqual(pasted, PASTED)
        self.assertEqual(status, "1 other program asked for the key and was refused (xclip).")

    def test_unfocused_window_of_another_program_gets_nothing(self):
        def read():
            since = self.reader.count()
            self.reader.say("read")
            return self.reader.expect("focused=", since)
        got, pasted, status = self.paste_beside(read)
        self.assertEqual(got, "focused=0 refused")
        self.assertEqual(pasted, PASTED)
        self.assertEqual(status, "1 other program asked for the key and was refused (python3).")


if __name__ == "__main__":
    unittest.main(verbosity=2)
