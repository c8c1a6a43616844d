#!/usr/bin/env bash
# Paste tier: the owner's copy in this program, pasted into real programs (xterm, a GTK 3 and
# a Qt 6 program, Chromium, Firefox ESR) by keyboard and by menu, and refused to programs
# without the focus (xclip, a window of another program), driven with xdotool on a private
# Xvfb (no TCP, its own cookie) with openbox as window manager and a session bus that
# activates nothing. Everything started here is stopped by its process id on the way out.
#   tests/adapter/run-pastes.sh BUILD_DIR [FILTER]   (FILTER: see tier_filter in processes.sh)
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
build=$(cd "${1:?usage: run-pastes.sh BUILD_DIR [FILTER]}" && pwd)
filter=$(tier_filter "${2:-}")
here=$(dirname "$(realpath "$0")")/pastes
for program in quorlen_paste_owner quorlen_paste_qt_target; do
  [[ -x $build/tests/adapter/pastes/$program ]] || {
    echo "missing $build/tests/adapter/pastes/$program: build first" >&2
    exit 2
  }
done
for tool in Xvfb xauth xdpyinfo xprop xdotool xclip openbox dbus-daemon xterm chromium \
  firefox-esr; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tests/support/deps.sh)" >&2; exit 2; }
done
/usr/bin/python3 -c 'import Xlib, gi; gi.require_version("Gtk", "3.0")' ||
  { echo "missing python3-xlib or GTK 3's introspection (tests/support/deps.sh)" >&2; exit 2; }

start_scratch pastes
start_xvfb "$work" || exit 1

# The browsers and toolkits write their settings and caches under the home folder.
mkdir -m 700 "$work/home" "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/home/.config \
  XDG_CACHE_HOME=$work/home/.cache LANG=C.UTF-8 NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb \
  GDK_BACKEND=x11
unset WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE GTK_MODULES
start_session_bus "$work/bus"

# The window manager, with its stock configuration; it has taken the display once it has
# named itself on the root window.
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wm_running_or_gone() { wm_running || ! kill -0 "$wm" 2>/dev/null; }
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
pids+=("$wm")
wait_until "the window manager" wm_running_or_gone && wm_running ||
  { cat "$work/openbox.log" >&2; exit 1; }

cd "$here"
QUORLEN_BUILD=$build QUORLEN_PASTES_WORK=$work PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m unittest -v test_pastes ${filter:+-k "*$filter*"}
