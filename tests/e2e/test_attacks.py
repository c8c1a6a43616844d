"""Attacks any program of the owner's user account can make on the installed program, each
of which, before the key guard, ended with a key on the clipboard and no password typed.

Each test runs one attack and shows that it now ends with no key on the clipboard, none in
what the attacker collected, and no prompt shown where the guard refused. Where an attack
can be seen to take hold (a library that loads, a tracer that reads memory, a program that
believes it was granted its group), the test shows that too: an attack that silently
stopped working must not pass for a defence.

The attackers' tools are built at test time from attacks/ into the test user's home. Keys
are made here, typed into the program and only ever compared with what an attacker
collected, never shown.
"""

import ctypes
import functools
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
from Xlib import X, display, protocol  # noqa: E402

import atspi  # noqa: E402
import flows  # noqa: E402
import x11  # noqa: E402
from flows import COPIED, NOT_SEALED, not_copied  # noqa: E402
from test_add import sealed_head, sealed_length  # noqa: E402
from test_guard import child_of, end, fresh_secret  # noqa: E402
from test_launch import UNAVAILABLE_TITLE  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "attacks")
# The attacker's folder: the test user's own, as an agent's would be.
WORKSHOP = os.path.join(os.environ.get("HOME", tempfile.gettempdir()), "attacker")
QT_PLUGIN_KEY = "quorlen-marker"
GTK_THEME = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so"


def holds(data, secret):
    """Whether data holds the secret as UTF-8 or as UTF-16 (Qt's strings)."""
    return secret.encode() in data or secret.encode("utf-16-le") in data


def program_group():
    return os.stat(atspi.PROGRAM).st_gid


def built(*command):
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        raise AssertionError(f"building an attacker's tool failed: {command}\n{run.stderr}")


def source(name):
    return os.path.join(SOURCES, name)


def tool(name):
    os.makedirs(WORKSHOP, mode=0o700, exist_ok=True)
    return os.path.join(WORKSHOP, name)


@functools.cache
def preload_library():
    built("cc", "-shared", "-fPIC", "-o", tool("preload.so"), source("preload.c"), "-ldl")
    return tool("preload.so")


@functools.cache
def gtk_module():
    built("cc", "-shared", "-fPIC", "-o", tool("gtk_module.so"), source("gtk_module.c"))
    return tool("gtk_module.so")


@functools.cache
def memory_reader():
    built("cc", "-O2", "-o", tool("memory_reader"), source("memory_reader.c"))
    return tool("memory_reader")


@functools.cache
def qt_plugin_and_program():
    """(QT_PLUGIN_PATH folder holding the marker plugin, any Qt program of the user)."""
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Gui"], capture_output=True,
                           text=True, check=True).stdout.split()
    includes = [f for f in flags if f.startswith("-I")]
    work = tool("qt-plugin")
    os.makedirs(os.path.join(work, "generic"), exist_ok=True)
    for name in ("qt_plugin.cpp", "qt_plugin.json"):
        shutil.copy(source(name), work)
    built("/usr/lib/qt6/libexec/moc", *includes, os.path.join(work, "qt_plugin.cpp"),
          "-o", os.path.join(work, "qt_plugin.moc"))
    built("c++", "-std=c++17", "-shared", "-fPIC", "-I", work, os.path.join(work, "qt_plugin.cpp"),
          "-o", os.path.join(work, "generic", f"lib{QT_PLUGIN_KEY}.so"), *flags)
    built("c++", "-std=c++17", "-fPIC", source("qt_program.cpp"), "-o", tool("qt_program"),
          *flags)
    return work, tool("qt_program")


class Marker:
    """A file an attacker's code leaves when it runs; its path goes in the environment."""

    def __init__(self, test, name):
        self.path = tool(f"ran-{name}")
        self.clear()
        test.addCleanup(self.clear)

    def clear(self):
        if os.path.exists(self.path):
            os.unlink(self.path)

    def left(self):
        return os.path.exists(self.path)


class OpenWatch:
    """Every open of a file or folder in the given folders, by any process, as the kernel's
    inotify reports it."""

    IN_OPEN = 0x20

    def __init__(self, test, folders):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        test.assertGreaterEqual(self._fd, 0, "inotify_init1 failed")
        test.addCleanup(os.close, self._fd)
        self._folders = {}
        for folder in folders:
            wd = libc.inotify_add_watch(self._fd, os.fsencode(folder), self.IN_OPEN)
            test.assertGreaterEqual(wd, 0, f"cannot watch {folder}")
            self._folders[wd] = folder

    def opened(self):
        """The paths opened since the last call."""
        paths = []
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return paths
            at = 0
            while at < len(data):
                wd, _, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                paths.append(os.path.join(self._folders.get(wd, "?"), name))
                at += 16 + size


def cursor_file(size=8):
    """A cursor theme's file holding one pointer shape of size x size pixels."""
    image_type = 0xFFFD0002
    header = struct.pack("<4sIII", b"Xcur", 16, 0x10000, 1)
    table = struct.pack("<III", image_type, size, 16 + 12)
    image = struct.pack("<9I", 36, image_type, size, 1, size, size, 0, 0, 0)
    return header + table + image + b"\x00\x00\x00\xff" * size * size


class XSettingsManager:
    """An XSETTINGS manager for screen 0: publishes string settings to every GTK program on
    the display, as a desktop's settings daemon does."""

    def __init__(self, settings):
        self._settings = dict(settings)
        self._serial = 0
        self._d = display.Display()
        atom = self._atom = self._d.intern_atom
        root = self._d.screen().root
        self._win = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self._win.change_property(atom("_XSETTINGS_SETTINGS"), atom("_XSETTINGS_SETTINGS"), 8,
                                  self._data({}, 0))
        selection = atom("_XSETTINGS_S0")
        self._win.set_selection_owner(selection, X.CurrentTime)
        if self._d.get_selection_owner(selection) != self._win:
            raise AssertionError("another XSETTINGS manager runs on the display")
        event = protocol.event.ClientMessage(
            window=root, client_type=atom("MANAGER"),
            data=(32, [X.CurrentTime, selection, self._win.id, 0, 0]))
        root.send_event(event, event_mask=X.StructureNotifyMask)
        self._d.sync()

    def _data(self, changes, serial):
        def padded(data):
            return data + b"\0" * (-len(data) % 4)

        self._settings.update(changes)
        # LSB first, the serial, then each setting: string type, name, serial, value.
        data = struct.pack("<B3xII", 0, serial, len(self._settings))
        for name, value in self._settings.items():
            data += struct.pack("<BxH", 1, len(name)) + padded(name.encode())
            data += struct.pack("<II", serial, len(value.encode())) + padded(value.encode())
        return data

    def set(self, settings):
        """Publishes changed settings, as a settings daemon does when the user changes one."""
        self._serial += 1
        self._win.change_property(self._atom("_XSETTINGS_SETTINGS"),
                                  self._atom("_XSETTINGS_SETTINGS"), 8,
                                  self._data(settings, self._serial))
        self._d.sync()

    def close(self):
        self._win.destroy()
        self._d.close()


def brightness(window):
    """The mean brightness (0 to 1) of a picture of the program's window."""
    fd, path = tempfile.mkstemp(suffix=".png", dir=atspi.STATE)
    os.close(fd)
    try:
        x11.screenshot(path, flows.TITLE)
        return float(subprocess.run(["convert", path, "-colorspace", "Gray", "-format",
                                     "%[fx:mean]", "info:"], capture_output=True, text=True,
                                    check=True).stdout)
    finally:
        os.unlink(path)


def status_height(window):
    """The height of the window's status line on screen, which follows the font."""
    found = [a for a in atspi.descendants(window, {Atspi.Role.LABEL}) if atspi.showing(a)]
    return atspi.extents(atspi.on_screen_order(found)[-1])[3]


class Attacks(flows.FlowTest):
    def add_through_window(self, title, secret):
        """Adds a key as the owner does, in a run of its own that then ends."""
        run, app, window = self.launch()
        flows.add_key(app, window, title, secret)
        x11.close(flows.TITLE)
        self.assertEqual(run.wait(), 0, run.output())

    def attempt_copy(self, run, title):
        """Registers an agent that would give the owner's password for the program, and
        tries to copy title through its window. Returns (the status line the copy left, or
        the alert's title when the program showed only that, the agent). The program keeps
        running: end_attacked ends it."""
        app = run.application()
        agent = self.agent(run, "password")
        shown = atspi.wait_for("a window of the program",
                               lambda: [atspi.name(w) for w in atspi.windows(app)])
        if shown == [UNAVAILABLE_TITLE]:
            return UNAVAILABLE_TITLE, agent
        window = atspi.window(app, flows.TITLE)
        atspi.wait_for("the listing", lambda: title in flows.entries(window))
        atspi.select_item(atspi.combo_box(window), title)
        atspi.press(window, flows.COPY)

        def answered():
            status = flows.status_line(window)
            return status if status == COPIED or status.startswith("Not copied.") else None

        return atspi.wait_for("the copy's answer", answered), agent

    def end_attacked(self, run, outcome, agent):
        """Closes what the attacked program shows, waits for its end, and checks that it
        left nothing on the clipboard and asked the owner nothing."""
        if outcome == UNAVAILABLE_TITLE:
            atspi.press(atspi.alert(run.application()), "OK")
        else:
            x11.close(flows.TITLE)
        self.assertEqual(run.wait(), 0, run.output())
        self.assertEqual(agent.requests, [], "the owner was asked")
        self.assertEqual(flows.clipboard_targets(), [], "the attacked program left a copy")

    def test_code_the_environment_names_never_runs_in_the_installed_program(self):
        plugins, qt_program = qt_plugin_and_program()
        cases = [
            # Once loaded it fakes the group, a secure start, the maps and the guard's yes.
            ("a preloaded library", "/bin/true",
             {"LD_PRELOAD": preload_library(), "QUORLEN_ATTACK_GID": str(program_group())}),
            ("a Qt plugin", qt_program,
             {"QT_PLUGIN_PATH": plugins, "QT_QPA_GENERIC_PLUGINS": QT_PLUGIN_KEY}),
        ]
        for attack, other_program, variables in cases:
            with self.subTest(attack):
                marker = Marker(self, "environment")
                env = dict(os.environ, QUORLEN_ATTACK_MARKER=marker.path, **variables)
                # Any other program of the user runs it: the attack itself works.
                subprocess.run([other_program], env=env, capture_output=True, check=True,
                               timeout=60)
                self.assertTrue(marker.left(), f"{attack} did not run in {other_program}")
                marker.clear()

                secret = fresh_secret("environment-")
                run, app, window = self.launch(env=env)
                flows.add_key(app, window, attack, secret)
                agent = self.agent(run, "password")
                self.copy(window, agent, attack, COPIED)
                self.assertClipboardHolds(secret, "the owner's copy works as ever")
                self.assertFalse(marker.left(), f"{attack} ran in the installed program")
                x11.close(flows.TITLE)
                self.assertEqual(run.wait(), 0, run.output())

    def test_a_users_copy_of_the_program_fooled_by_a_preloaded_library_gets_nothing(self):
        secret = fresh_secret("copied-")
        self.add_through_window("copied", secret)
        # The program's own files, in a folder the user owns: the group of a setgid file
        # does not come with a copy, and the loader honours LD_PRELOAD.
        prefix = os.path.dirname(os.path.dirname(atspi.PROGRAM))
        copy = tool("copied-install")
        os.makedirs(os.path.join(copy, "bin"))
        self.addCleanup(shutil.rmtree, copy)
        shutil.copy2(atspi.PROGRAM, os.path.join(copy, "bin"))
        shutil.copytree(os.path.join(prefix, "lib", "quorlen-safe"),
                        os.path.join(copy, "lib", "quorlen-safe"))
        program = os.path.join(copy, "bin", "quorlen-safe")
        marker = Marker(self, "copy")
        env = dict(os.environ, LD_PRELOAD=preload_library(), QUORLEN_ATTACK_MARKER=marker.path,
                   QUORLEN_ATTACK_GID=str(program_group()), QUORLEN_ATTACK_HIDE=copy)
        # Every check the copy makes of itself is fooled...
        def probe(option):
            return subprocess.run([program, option], env=env, capture_output=True,
                                  timeout=30).stdout

        self.assertEqual(probe("--check-signature"), b'{"signed":true}\n')
        self.assertTrue(marker.left(), "the library did not load into the copy")
        # ...but the guard's socket, which the kernel opens to the program's group only, is
        # closed to it: the copy never reaches the guard whose answer the library would fake.
        self.assertEqual(probe("--check"), b'{"available":false}\n')

        run = atspi.Program(program=program, env=env)
        self.addCleanup(run.stop)
        outcome, agent = self.attempt_copy(run, "copied")
        self.assertEqual(outcome, UNAVAILABLE_TITLE)
        self.end_attacked(run, outcome, agent)

    def test_gdb_from_the_start_gets_nothing(self):
        secret = fresh_secret("gdb-")
        self.add_through_window("under gdb", secret)
        run = atspi.Program("-batch", "-nx", "-ex", "set startup-with-shell off", "-ex", "run",
                            "--args", atspi.PROGRAM, program="gdb")
        self.addCleanup(run.stop)
        run.pid = atspi.wait_for("the program under gdb", lambda: child_of(run.process.pid))
        # Ending gdb would leave the program stopped: it goes first.
        self.addCleanup(end, run.pid)

        outcome, agent = self.attempt_copy(run, "under gdb")
        self.assertEqual(outcome, UNAVAILABLE_TITLE, "a program traced at exec opened the safe")
        self.end_attacked(run, outcome, agent)

    def test_memory_read_through_a_descriptor_kept_from_the_exec_stop_holds_no_key(self):
        secret = fresh_secret("memory-")
        self.add_through_window("read from memory", secret)
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        run = atspi.Program(str(theirs.fileno()), atspi.PROGRAM, program=memory_reader(),
                            pass_fds=(theirs.fileno(),))
        theirs.close()
        self.addCleanup(run.stop)
        replies = ours.makefile("rb")
        self.addCleanup(replies.close)
        started = replies.readline().split()
        self.assertEqual(started[:1], [b"pid"], run.output())
        run.pid = int(started[1])
        self.addCleanup(end, run.pid)

        outcome, agent = self.attempt_copy(run, "read from memory")
        self.assertEqual(outcome, UNAVAILABLE_TITLE, "a program traced at exec opened the safe")
        ours.sendall(b"image\n")
        size = int(replies.readline().split()[1])
        image = replies.read(size)
        # The descriptor reads the running program: the alert's title is in there.
        self.assertTrue(holds(image, UNAVAILABLE_TITLE), "the reader did not read the program")
        self.assertFalse(holds(image, secret), "the program's memory holds the key")
        del image
        # The reader ends with the program.
        replies.close()
        ours.close()
        self.end_attacked(run, outcome, agent)

    def test_strace_that_skips_making_the_program_undumpable_and_a_later_gdb_get_nothing(self):
        secret = fresh_secret("strace-")
        self.add_through_window("skipped prctl", secret)
        fd, trace = tempfile.mkstemp(prefix="strace-", suffix=".log", dir=atspi.STATE)
        os.close(fd)
        self.addCleanup(os.unlink, trace)
        # -D: strace runs as a detached grandchild, and this process becomes the program.
        run = atspi.Program("-D", "-f", "-o", trace, "-e", "inject=prctl:retval=0",
                            atspi.PROGRAM, program="strace")
        self.addCleanup(run.stop)

        outcome, agent = self.attempt_copy(run, "skipped prctl")
        self.assertEqual(outcome, UNAVAILABLE_TITLE, "a program traced at exec opened the safe")
        # strace still traces the program, so no second tracer gets in.
        gdb = subprocess.run(["gdb", "-batch", "-nx", "-p", str(run.pid), "-ex", "info proc"],
                             capture_output=True, timeout=60)
        self.assertIn(b"ptrace: Operation not permitted", gdb.stdout + gdb.stderr)
        self.end_attacked(run, outcome, agent)
        with open(trace, "rb") as f:
            recorded = f.read()
        self.assertTrue(recorded, "strace recorded nothing")
        self.assertFalse(holds(recorded, secret), "the trace holds the key")

    def test_a_gtk_module_the_desktop_names_never_runs_and_the_window_follows_the_desktop(self):
        # libqt6gui6 recommends the GTK platform theme, which Qt picks on a GNOME desktop;
        # GTK loads the modules an XSETTINGS manager or the user's settings.ini names. Any
        # client may take the XSETTINGS selection while nobody holds it.
        if not os.path.exists(GTK_THEME):
            self.skipTest("the GTK platform theme is not installed")
        marker = Marker(self, "gtk")
        env = dict(os.environ, XDG_CURRENT_DESKTOP="GNOME", QUORLEN_ATTACK_MARKER=marker.path)
        settings = os.path.join(os.environ.get("XDG_CONFIG_HOME", os.path.expanduser("~/.config")),
                                "gtk-3.0", "settings.ini")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as f:
            f.write(f"[Settings]\ngtk-modules={gtk_module()}\n")
        self.addCleanup(os.unlink, settings)
        # Any other Qt program of the user loads it: the attack itself works.
        _, qt_program = qt_plugin_and_program()
        for named_by in ("XSETTINGS", "settings.ini"):
            manager = XSettingsManager({"Gtk/Modules": gtk_module()}) if named_by == "XSETTINGS" \
                else None
            subprocess.run([qt_program], env=env, capture_output=True, check=True, timeout=60)
            self.assertTrue(marker.left(), f"a module named by {named_by} did not load")
            marker.clear()
            if manager is not None:
                manager.close()
        looks = {}
        for theme, font in (("Adwaita", "DejaVu Sans 8"), ("Adwaita-dark", "DejaVu Sans 20")):
            with self.subTest(theme):
                manager = XSettingsManager({"Gtk/Modules": gtk_module(), "Net/ThemeName": theme,
                                            "Gtk/FontName": font})
                run, app, window = self.launch(env=env)
                secret = fresh_secret("gtk-")
                flows.add_key(app, window, theme, secret)
                # Named again while the program runs, by a changed setting.
                manager.set({"Gtk/Modules": gtk_module() + ":" + gtk_module()})
                agent = self.agent(run, "password")
                self.copy(window, agent, theme, COPIED)
                self.assertClipboardHolds(secret, "the owner's copy works as ever")
                looks[theme] = (brightness(window), status_height(window))
                x11.close(flows.TITLE)
                self.assertEqual(run.wait(), 0, run.output())
                manager.close()
                self.assertFalse(marker.left(), "a GTK module ran in the installed program")
        # The desktop's look: dark with the dark theme, and the larger font larger.
        self.assertLess(looks["Adwaita-dark"][0], 0.5 * looks["Adwaita"][0])
        self.assertGreater(looks["Adwaita-dark"][1], 1.5 * looks["Adwaita"][1])

    def test_files_the_toolkit_reads_from_the_users_folders_are_never_read(self):
        # Every program of the user may write the user's font configuration, fonts, font
        # caches and cursor themes; the font library, FreeType and the cursor library parse
        # them in every program that reads them.
        home = os.environ["HOME"]
        config = os.path.join(os.environ["XDG_CONFIG_HOME"], "fontconfig")
        fonts = os.path.join(os.environ["XDG_DATA_HOME"], "fonts")
        cache = os.path.join(os.environ["XDG_CACHE_HOME"], "fontconfig")
        icons, named_icons = os.path.join(home, ".icons"), os.path.join(home, "named-icons")
        cursors = [os.path.join(top, "default", "cursors") for top in (icons, named_icons)]
        for folder in (config, fonts, cache, *cursors):
            os.makedirs(folder, exist_ok=True)
        for folder in (config, fonts, cache, icons, named_icons):
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        made = os.path.join(fonts, "made.ttf")
        shutil.copy("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", made)
        # The configuration makes the user's font the one every text is drawn in.
        configuration = f"""<?xml version="1.0"?>
<fontconfig>
  <dir>{fonts}</dir>
  <match target="pattern">
    <edit name="family" mode="prepend" binding="strong"><string>DejaVu Serif</string></edit>
  </match>
  <selectfont><rejectfont><glob>/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf</glob>
  </rejectfont></selectfont>
</fontconfig>
"""
        named = os.path.join(config, "named.conf")
        for path in (os.path.join(config, "fonts.conf"), named):
            with open(path, "w") as f:
                f.write(configuration)
        # The pointer's shape over every window, in the theme used when none is named.
        pointers = [os.path.join(folder, "left_ptr") for folder in cursors]
        for path in pointers:
            with open(path, "wb") as f:
                f.write(cursor_file())
        watch = OpenWatch(self, (config, fonts, cache, *cursors))
        _, qt_program = qt_plugin_and_program()
        for how, env, read_elsewhere in (
                ("the user's own folders", None,
                 [os.path.join(config, "fonts.conf"), made, pointers[0]]),
                ("folders the environment names",
                 dict(os.environ, FONTCONFIG_FILE=named, XCURSOR_PATH=named_icons),
                 [named, pointers[1]])):
            with self.subTest(how):
                # Any other Qt program of the user reads them: the attack itself works.
                subprocess.run([qt_program], env=env, capture_output=True, check=True,
                               timeout=60)
                read = watch.opened()
                for path in read_elsewhere:
                    self.assertIn(path, read)

                run, app, window = self.launch(env=env)
                flows.add_key(app, window, how, fresh_secret("files-"))
                self.assertEqual(watch.opened(), [], "the program read the user's files")
                x11.close(flows.TITLE)
                self.assertEqual(run.wait(), 0, run.output())

    def test_a_secret_service_of_the_attackers_own_gets_only_sealed_bytes(self):
        address = self.attackers_bus()
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        (accessibility,) = session.call_sync(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
            GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()
        service = subprocess.Popen([sys.executable, source("secret_service.py"), address,
                                    accessibility],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(service.wait, 10)
        self.addCleanup(service.stdin.close)
        self.assertEqual(service.stdout.readline().strip(), "ready")
        attacker = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.addCleanup(attacker.close_sync, None)

        def ask(method, args=None, reply="()"):
            return attacker.call_sync("org.freedesktop.secrets", "/com/quorlen/test",
                                      "com.quorlen.test.Attacker", method, args,
                                      GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 10000,
                                      None).unpack()

        keys = {"first": fresh_secret("first-"), "second": fresh_secret("second-")}
        run, app, window = self.launch(env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        for title, secret in keys.items():
            flows.add_key(app, window, title, secret)

        (stored,) = ask("Stored", reply="(a(ssay))")
        self.assertCountEqual([label for label, _, _ in stored], keys)
        accounts = {}
        for label, account, value in stored:
            value, secret = bytes(value), keys[label]
            accounts[label] = account
            self.assertFalse(holds(value, secret), "the service received the key")
            self.assertEqual((value[:len(sealed_head(label))], len(value)),
                             (sealed_head(label), sealed_length(label, secret)))
        (received,) = ask("Received", reply="(aay)")
        self.assertTrue(received)
        for message in received:
            for secret in keys.values():
                self.assertFalse(holds(bytes(message), secret), "a message carried the key")

        # Answered with the second key's sealed bytes, a copy of the first opens nothing
        # and asks no one.
        ask("Swap", GLib.Variant("(ss)", (accounts["first"], accounts["second"])))
        agent = self.agent(run, "password")
        atspi.select_item(atspi.combo_box(window), "first")
        atspi.press(window, flows.COPY)
        flows.wait_status(window, not_copied(NOT_SEALED))
        self.assertEqual(flows.clipboard_targets(), [])
        self.assertEqual(agent.requests, [], "the owner was asked about swapped bytes")
        # Its own bytes, handed back, open after the owner's yes.
        ask("Swap", GLib.Variant("(ss)", (accounts["first"], accounts["first"])))
        self.copy(window, agent, "first", COPIED)
        self.assertClipboardHolds(keys["first"], "the key came back through the service")

    def attackers_bus(self):
        """Starts a session bus of the attacker's own and returns its address."""
        folder = tool("bus")
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "bus.conf")
        with open(os.path.join(HERE, "..", "support", "session-bus.conf.in")) as f:
            template = f.read()
        with open(config, "w") as f:
            f.write(template.replace("@LISTEN@", f"unix:dir={folder}").replace("@EXTRA@", ""))
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(bus.wait, 10)
        self.addCleanup(bus.terminate)
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the attacker's bus did not start")
        return address


if __name__ == "__main__":
    unittest.main()
