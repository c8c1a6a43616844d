"""The session side of bench/launch (run there, never on its own): starts each program
afresh (the installed program, the bare window at argv[1], KeePassXC, and the bare window
holding the program's texts), waits for the X server to map its main window and reads its
resident memory. The target is against the bare window; the last two columns put the program
beside the toolkit's own cost of drawing the same content.

Time is from just before the exec to the MapNotify of the program's first top-level
window with the expected title, seen by a client watching the root window. Memory is
VmRSS from /proc/PID/status at that moment, and again one second later once start-up work
queued behind the first frame has run. Each run of each program starts from an empty
configuration: the references and KeePassXC get a fresh HOME and XDG folders each time.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display

# bench/launch passes the runs on the command line: the session starts with a clean
# environment.
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
OURS = os.environ["QUORLEN_E2E_PROGRAM"]
# Against the bare window of the same size: launch and memory at most 1.2 x.
TARGET = 1.2
TIMEOUT = 60


def _title(d, win):
    for atom, kind in (("_NET_WM_NAME", "UTF8_STRING"), ("WM_NAME", None)):
        prop = win.get_full_property(d.intern_atom(atom),
                                     d.intern_atom(kind) if kind else X.AnyPropertyType)
        if prop is not None and prop.value:
            v = prop.value
            return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
    return ""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def launch(argv, title_prefix, env):
    """(seconds to the map, RSS KiB at the map, RSS KiB a second later) of one run."""
    d = display.Display()
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        mapped = None
        deadline = start + TIMEOUT
        while mapped is None:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(f"{argv[0]} showed no window titled {title_prefix!r}")
            while d.pending_events():
                event = d.next_event()
                if event.type == X.MapNotify and event.event == root:
                    try:
                        if _title(d, event.window).startswith(title_prefix):
                            mapped = time.monotonic()
                            break
                    except Exception:  # noqa: BLE001 - a window gone meanwhile
                        continue
            else:
                time.sleep(0.001)
        at_map = rss_kib(proc.pid)
        time.sleep(1.0)
        settled = rss_kib(proc.pid)
        return mapped - start, at_map, settled
    finally:
        d.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def reference_env(home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache")
    return env


def main():
    keepassxc = shutil.which("keepassxc")
    if keepassxc is None:
        print("launch: keepassxc is missing (bench/launch installs it)", file=sys.stderr)
        return 2
    bare = sys.argv[1]

    def fresh(argv, title):
        """A run of `argv` from an empty configuration."""
        with tempfile.TemporaryDirectory(dir=os.environ.get("QUORLEN_E2E_STATE")) as home:
            return launch(argv, title, reference_env(home))

    programs = {
        "quorlen-safe": lambda: launch([OURS], "Quorlen", dict(os.environ)),
        "bare window": lambda: fresh([bare], "Bare window"),
        "keepassxc": lambda: fresh([keepassxc], "KeePassXC"),
        "same texts": lambda: fresh([bare, "--texts"], "Bare window"),
    }
    # One unmeasured run of each first: all then start from a warm file cache.
    for run in programs.values():
        run()
    rows = {name: [] for name in programs}
    # Interleaved, each in turn going first, so drift touches them alike.
    names = list(programs)
    for i in range(RUNS):
        for name in names[i % len(names):] + names[:i % len(names)]:
            rows[name].append(programs[name]())

    def median(name, column):
        return statistics.median(r[column] for r in rows[name])

    print(f"launch: {RUNS} interleaved runs each, medians")
    print(f"{'':24}{'quorlen-safe':>14}{'bare window':>14}{'keepassxc':>12}"
          f"{'vs bare':>9}{'target':>9}{'same texts':>15}{'vs texts':>10}")
    for label, column, scale in (("exec to window (ms)", 0, 1000.0),
                                 ("RSS at map (MiB)", 1, 1 / 1024),
                                 ("RSS 1 s later (MiB)", 2, 1 / 1024)):
        ours, reference, theirs, texts = (median(n, column) * scale for n in names)
        ratio = ours / reference if reference else float("nan")
        verdict = "ok" if ratio <= TARGET else "over"
        print(f"{label:24}{ours:14.1f}{reference:14.1f}{theirs:12.1f}{ratio:8.2f}x"
              f"{'<= 1.2x':>9} {verdict:4}{texts:10.1f}{ours / texts:9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
