#!/usr/bin/env bash
# Adapter tier for the clipboard: runs adapter_clipboard_test on Qt's X11 platform against a
# private Xvfb (no TCP, its own authorization cookie), with xclip as the other program. Xvfb
# is stopped by its process id on the way out. The clipboard-manager cases start parcellite,
# diodon, xfce4-clipman and CopyQ themselves, each in a home and on a session bus of its own.
# FILTER: see tier_filter in processes.sh; options go to the test program as they are.
#   tests/adapter/run-clipboard.sh BUILD_DIR [FILTER | gtest options]
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
build=$(cd "${1:?usage: run-clipboard.sh BUILD_DIR [FILTER | gtest options]}" && pwd)
shift
# A first argument that is not an option, or else QUORLEN_TEST_FILTER, is the tier's filter.
if (($#)) && [[ $1 != -* ]]; then
  set -- "--gtest_filter=$(gtest_pattern "$1")" "${@:2}"
elif ((!$#)) && [[ -n ${QUORLEN_TEST_FILTER:-} ]]; then
  set -- "--gtest_filter=$(gtest_pattern "$QUORLEN_TEST_FILTER")"
fi
test_bin=$build/tests/adapter_clipboard_test
[[ -x $test_bin ]] || { echo "missing $test_bin: build first" >&2; exit 2; }
for tool in Xvfb xauth xclip xdpyinfo timeout dbus-daemon parcellite diodon zeitgeist-daemon \
  xfce4-clipman copyq; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tests/support/deps.sh)" >&2; exit 2; }
done

start_scratch clipboard
start_xvfb "$work" || exit 1

export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE
# Qt wants a private runtime folder; this one goes with the rest, and so do the test's
# temporary folders (the managers' homes) and what the toolkits cache in a home.
mkdir -m 700 "$work/runtime" "$work/home"
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work HOME=$work/home \
  XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache

# In the foreground, so the termination signals the test raises are not ignored.
status=0
"$test_bin" "$@" || status=1

# A windowed start with no arguments writes nothing on standard output, on the way up or on
# the way out. The build tree's program is not the installed one: it shows its one alert,
# says why in one line on standard error, and waits there.
if (($# == 0)); then
  "$build/bin/quorlen-safe" >"$work/start.out" 2>"$work/start.err" &
  program=$!
  sleep 2
  kill -TERM "$program" 2>/dev/null || true
  wait "$program" || true
  if [[ -s $work/start.out || $(wc -l <"$work/start.err") != 1 ]] ||
    ! grep -q '^quorlen-safe: the safe stays closed: ' \
      "$work/start.err"; then
    echo "FAILED: a start with no arguments wrote:" >&2
    cat "$work/start.out" "$work/start.err" >&2
    status=1
  else
    echo "ok: a start with no arguments wrote only why the safe stays closed"
  fi
fi
# Quitting with xfce4-clipman running: it owns CLIPBOARD_MANAGER and never answers the
# toolkit's offer of the clipboard at exit, which the toolkit waits 5 s for. The program
# leaves nothing of its own on the clipboard to offer, whether it held a copied key or the
# empty text it keeps after a manager served a key again.
if (($# == 0)); then
  quitter=$build/tests/support/helpers/quorlen-clipboard-quit
  mkdir -p "$work/clipman-home"
  HOME=$work/clipman-home XDG_CONFIG_HOME=$work/clipman-home/.config \
    XDG_CACHE_HOME=$work/clipman-home/.cache xfce4-clipman >"$work/clipman.log" 2>&1 &
  pids+=($!)
  manager_owns() {
    /usr/bin/python3 -c 'from Xlib import display
d = display.Display()
raise SystemExit(d.get_selection_owner(d.intern_atom("CLIPBOARD_MANAGER")) == 0)'
  }
  if ! wait_for manager_owns; then
    echo "FAILED: xfce4-clipman did not take the clipboard manager's place" >&2
    status=1
  else
    for held in key empty; do
      took=$("$quitter" "$held") || took=failed
      what="a quit holding the $held text beside xfce4-clipman took $took s"
      if [[ $took != failed ]] && awk -v s="$took" 'BEGIN {exit !(s < 0.2)}'; then
        echo "ok: $what"
      else
        echo "FAILED: $what" >&2
        status=1
      fi
    done
  fi
fi
exit $status
