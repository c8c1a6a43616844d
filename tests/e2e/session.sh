#!/usr/bin/env bash
# The test user's desktop session, started by harness.sh (never directly): reads the login
# keyring password from the first line of stdin, starts Xvfb, a session bus, the
# accessibility bus and gnome-keyring, runs the command given and stops each of them by its
# process id, the command's exit status being this script's. With QUORLEN_E2E_DESKTOP=1
# (harness.sh --desktop) a window manager, openbox, runs on the display and a real polkit
# agent is registered for the login session the harness put this one in: mate-polkit's, or
# LXQt's (lxqt-policykit) with QUORLEN_E2E_DESKTOP_AGENT=lxqt (harness.sh --desktop-lxqt).
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"

: "${QUORLEN_E2E_STATE:?run through harness.sh}"
state=$QUORLEN_E2E_STATE
logs=$state/logs
mkdir -p "$logs" "$state/home" "$state/runtime"
chmod 700 "$state/home" "$state/runtime"
IFS= read -r keyring_password || true

export HOME=$state/home
export XDG_RUNTIME_DIR=$state/runtime
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
# No dconf: the accessibility switch and any other setting live only in this session.
export GSETTINGS_BACKEND=memory
export QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
ulimit -c 0

started=()
cleanup() {
  local status=$?
  local i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[i]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

has_line() { [[ -s $1 ]] && grep -q '^.' "$1"; }

# X: a display of its own, chosen by Xvfb, a private cookie, no TCP.
# The server reads its cookies from a file of its own; clients find theirs for the display
# number Xvfb picked.
export XAUTHORITY=$state/xauthority
cookie=$(mcookie)
: >"$state/xserver-auth"
: >"$XAUTHORITY"
xauth -q -f "$state/xserver-auth" add :0 . "$cookie"
Xvfb -displayfd 5 5>"$state/display" -auth "$state/xserver-auth" -nolisten tcp -noreset \
  -screen 0 1280x800x24 >"$logs/xvfb.log" 2>&1 &
started+=($!)
wait_until "Xvfb" has_line "$state/display"
display=$(head -n1 "$state/display")
xauth -q -f "$XAUTHORITY" add ":$display" . "$cookie"
unset cookie
export DISPLAY=:$display
wait_until "the display" xdpyinfo >/dev/null 2>&1
if XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1; then
  echo "session: the display takes clients without the cookie" >&2
  exit 1
fi

# The window manager, with its stock configuration; it has taken the display once it has
# named itself on the root window.
if [[ ${QUORLEN_E2E_DESKTOP:-0} == 1 ]]; then
  openbox --sm-disable >"$logs/openbox.log" 2>&1 &
  started+=($!)
  wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_until "the window manager" wm_running
fi

# Session bus, started after the display so that what it reaches can use it. It has no
# service files: nothing starts behind the session's back; every service of the session is
# started below and stopped by its process id.
pids=()
start_session_bus "$XDG_RUNTIME_DIR/bus"
started+=("${pids[@]}")

session_call() {
  dbus-send --session --print-reply "$@" 2>/dev/null
}

# Accessibility bus, with the switch that tells toolkits to publish their widgets.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$logs/at-spi.log" 2>&1 &
started+=($!)
wait_until "the accessibility bus" session_name_owned org.a11y.Bus
session_call --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null
a11y_enabled() {
  session_call --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Get \
    string:org.a11y.Status string:IsEnabled | grep -q 'boolean true'
}
wait_until "accessibility to be enabled" a11y_enabled

# The Secret Service, with the login collection created and unlocked by that password.
printf '%s' "$keyring_password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$logs/keyring.log" 2>&1 &
started+=($!)
# The same password is the test user's own: the command hands it to the scripted polkit
# agent through the environment, never through a file or an argument.
test_password=$keyring_password
unset keyring_password
wait_until "the Secret Service" session_name_owned org.freedesktop.secrets
default_collection() {
  session_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default |
    sed -n 's/.*object path "\(.*\)"/\1/p'
}
collection_ready() {
  local path
  path=$(default_collection)
  [[ -n $path && $path != / ]] || return 1
  session_call --dest=org.freedesktop.secrets "$path" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean false'
}
wait_until "an unlocked login collection" collection_ready

# The desktop's polkit agent, registered for this login session (agent_registered.py says
# when it is). That check asks to be an agent for the session itself, and polkitd refuses a
# second one even when the first is a fallback: when the check got in before the agent, the
# agent is refused with "already exists" (mate-polkit's then ends, LXQt's runs on without
# being an agent) and is started again, with a log of its own each time.
if [[ ${QUORLEN_E2E_DESKTOP:-0} == 1 ]]; then
  case ${QUORLEN_E2E_DESKTOP_AGENT:-mate} in
    mate) agent_command=(/usr/libexec/polkit-mate-authentication-agent-1) ;;
    lxqt) agent_command=(env XDG_CURRENT_DESKTOP=LXQt /usr/bin/lxqt-policykit-agent) ;;
    *) echo "session: no polkit agent called ${QUORLEN_E2E_DESKTOP_AGENT}" >&2; exit 1 ;;
  esac
  agent_starts=0
  start_agent() {
    agent_starts=$((agent_starts + 1))
    agent_log=$logs/polkit-agent-$agent_starts.log
    "${agent_command[@]}" >"$agent_log" 2>&1 &
    agent_pid=$!
    started+=("$agent_pid")
  }
  agent_registered() {
    if grep -q 'already exists' "$agent_log"; then
      kill "$agent_pid" 2>/dev/null || true
      start_agent
      return 1
    fi
    if ! kill -0 "$agent_pid" 2>/dev/null; then
      echo "session: the polkit agent ended" >&2
      exit 1
    fi
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/agent_registered.py"
  }
  start_agent
  wait_until "the polkit agent to register" agent_registered
  export QUORLEN_E2E_POLKIT_AGENT_PID=$agent_pid
fi

set +e
QUORLEN_TEST_PASSWORD=$test_password "$@"
status=$?
set -e
exit "$status"
