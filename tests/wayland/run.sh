#!/usr/bin/env bash
# Wayland tier: the clipboard on headless compositors, each on a private session bus: who
# gets the key (a focused window's paste, wl-paste, xclip) and every clear, on GNOME's (mutter
# with Xwayland, test_clipboard), then sway and KWin with and without Xwayland, and sway with
# the clipboard manager clipman (test_compositors). Neither of the latter runs as root: they
# run as the unprivileged account quorlen-wayland (made here if missing) in private mount
# and network namespaces, with a private /tmp, so their Xwayland sockets and abstract names
# meet nobody else's. bed.py starts each compositor and every program on it and stops each
# by its process id; dbus-run-session ends the bus.
#   tests/wayland/run.sh BUILD_DIR [FILTER]   (see tier_filter in tests/support/processes.sh;
#                                            e.g. test_compositors.SwayTest)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/processes.sh
source "$here/../support/processes.sh"
build=$(cd "${1:?usage: run.sh BUILD_DIR [FILTER]}" && pwd)
filter=$(tier_filter "${2:-}")
selection=()
[[ -n $filter ]] && selection=(-k "*$filter*")
for program in wayland_clipboard_probe wayland_focus_window; do
  [[ -x $build/tests/wayland/$program ]] || { echo "missing $program: build first" >&2; exit 2; }
done
for tool in mutter sway kwin_wayland wtype Xwayland wl-copy wl-paste clipman xclip \
  dbus-run-session timeout unshare setpriv; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tests/support/deps.sh)" >&2; exit 2; }
done
compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so" >/dev/null ||
  { echo "missing Qt's Wayland platform (qt6-wayland)" >&2; exit 2; }

unset WAYLAND_DISPLAY DISPLAY XAUTHORITY QT_QPA_PLATFORM
export QUORLEN_BUILD=$build PYTHONDONTWRITEBYTECODE=1
cd "$here"
# Whether the filter selects any test of module $1: a bed is started only for tests it runs.
selects() {
  /usr/bin/python3 - "$1" "${filter:-}" <<'PY'
import sys, unittest
loader = unittest.TestLoader()
if sys.argv[2]:
    loader.testNamePatterns = [f"*{sys.argv[2]}*"]
sys.exit(0 if loader.loadTestsFromName(sys.argv[1]).countTestCases() else 1)
PY
}
status=0
if selects test_clipboard; then
  # The mutter bed runs as root: the compositor, its bus and the services the bus starts keep
  # their caches and settings in a home of this run's own, not in root's.
  home=$(mktemp -d /tmp/quorlen-wayland-home.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  HOME=$home XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config \
    timeout 300 dbus-run-session -- /usr/bin/python3 -m unittest -v "${selection[@]}" \
    test_clipboard || status=$?
fi
if selects test_compositors; then
  user=quorlen-wayland
  id -u "$user" >/dev/null 2>&1 ||
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$user"
  # The inner script expands its own arguments.
  # shellcheck disable=SC2016
  timeout 600 unshare --mount --net --propagation private -- /bin/bash -c '
    set -e
    ip link set lo up 2>/dev/null || true
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mkdir -m 1777 /tmp/.X11-unix
    exec setpriv --reuid "$0" --regid "$0" --init-groups --reset-env \
      env PATH=/usr/sbin:/usr/bin:/sbin:/bin QUORLEN_BUILD="$QUORLEN_BUILD" \
      PYTHONDONTWRITEBYTECODE=1 \
      dbus-run-session -- /usr/bin/python3 -m unittest -v "$@"' \
    "$user" "${selection[@]}" test_compositors || status=$?
fi
exit "$status"
