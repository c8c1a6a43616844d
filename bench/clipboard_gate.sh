#!/usr/bin/env bash
# What the clipboard's selection gate adds to each request another program makes: a whole read
# by another X client (request, answer, text) while the program serves a copy through the
# gate, against the same process serving the same text through the toolkit alone, on a
# private Xvfb, interleaved round by round. Prints the medians, the gate's extra time per read
# (the target: under 1 ms) and the ratio. A refused read is timed too. Not a test: nothing
# fails on a slow figure.
#   bench/clipboard_gate.sh BUILD_DIR [ROUNDS] [READS]
set -euo pipefail
# shellcheck source=../tests/support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/processes.sh"
build=$(cd "${1:?usage: clipboard_gate.sh BUILD_DIR [ROUNDS] [READS]}" && pwd)
rounds=${2:-10}
reads=${3:-200}
bench=$build/bench/clipboard_gate_bench
[[ -x $bench ]] || { echo "missing $bench: build first" >&2; exit 2; }

start_scratch bench-gate
start_xvfb "$work" || exit 1
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
unset WAYLAND_DISPLAY

"$bench" "$rounds" "$reads" >"$work/rounds.txt"
python3 - "$work/rounds.txt" "$reads" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
reads = int(sys.argv[2])
def kind(name):
    return [(int(r[1]), int(r[2])) for r in rows if r[0] == name]
plain, focused, unfocused = kind("plain"), kind("focused"), kind("unfocused")
assert all(served == reads for _, served in plain + focused), "a focused read was not served"
assert all(served == 0 for _, served in unfocused), "an unfocused read was served"
p = statistics.median(t for t, _ in plain)
f = statistics.median(t for t, _ in focused)
u = statistics.median(t for t, _ in unfocused)
print(f"{len(plain)} rounds of {reads} reads each; medians of the rounds' medians, in microseconds")
print(f"  served, toolkit alone (reference)   {p:8.0f}")
print(f"  served through the gate             {f:8.0f}   extra per read {f - p:6.0f} us   ratio {f / p:.2f}")
print(f"  refused by the gate                 {u:8.0f}")
PY
