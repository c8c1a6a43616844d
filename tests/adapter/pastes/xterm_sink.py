#!/usr/bin/python3
"""The program inside the xterm paste target: what the terminal sends it is a paste. Reads
the text expected from the file named by its second argument (the test's own folder) and
appends to the file named by its first only "ready" once running, then
"pasted len=N match=0|1" (N in bytes) after each burst of input."""
import os
import select
import sys
import termios
import tty

report, expected_file = sys.argv[1], sys.argv[2]
with open(expected_file, "rb") as f:
    expected = f.readline().rstrip(b"\n")
fd = sys.stdin.fileno()
tty.setraw(fd, termios.TCSANOW)
with open(report, "a") as out:
    out.write("ready\n")
    out.flush()
    try:
        while True:
            pasted = os.read(fd, 4096)
            # A paste may come in more than one write: the rest follows within 0.2 s.
            while pasted and select.select([fd], [], [], 0.2)[0]:
                more = os.read(fd, 4096)
                if not more:
                    break
                pasted += more
            if not pasted:
                break
            out.write("pasted len=%d match=%d\n"
                      % (len(pasted), int(bool(expected) and pasted == expected)))
            out.flush()
    except OSError:
        pass  # the terminal went away
