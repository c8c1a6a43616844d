# Shell helpers for the test and bench scripts; source it.

# Runs the command every 0.1 s until it succeeds; gives up after 10 s.
wait_for() {
  wait_until "$*" "$@"
}
# The same, naming what it waits for ($1) if it gives up.
wait_until() {
  local what=$1
  shift
  for _ in $(seq 1 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $what" >&2
  return 1
}

# Stops each process id given: SIGTERM, up to 5 s to end, then SIGKILL.
stop_pids() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

# Starts a session bus that activates nothing, so every process on it is one the caller
# started: listens at the socket path $1, with any further <busconfig> lines in $2. Appends
# its process id to the caller's array `pids` and exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
  local socket=$1 extra=${2:-} config
  config=$(<"$(dirname "${BASH_SOURCE[0]}")/session-bus.conf.in")
  config=${config//@LISTEN@/unix:path=$socket}
  printf '%s\n' "${config//@EXTRA@/$extra}" >"$socket.conf"
  dbus-daemon --config-file="$socket.conf" --nofork --nopidfile 2>>"$socket.log" &
  pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$socket
  wait_for dbus-send --session --dest=org.freedesktop.DBus --print-reply / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# Whether a name has an owner on the session bus.
session_name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# The tests of the GoogleTest program $1 that both gtest filters $2 and $3 select, joined
# with ':' for --gtest_filter; empty when none. A tier script runs each of its phases with
# the tests the phase needs and the caller asked for.
gtest_selection() {
  local bin=$1 phase=$2 wanted=${3:-*}
  comm -12 <(gtest_names "$bin" "$phase") <(gtest_names "$bin" "$wanted") | paste -sd:
}
gtest_names() {
  "$1" --gtest_list_tests --gtest_filter="$2" |
    awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}' | LC_ALL=C sort
}

# A scratch folder for the calling script, /tmp/quorlen-$1.XXXXXX in $work, and an empty
# array `pids`; on exit every process id in `pids` is stopped and the folder removed.
start_scratch() {
  work=$(mktemp -d "/tmp/quorlen-$1.XXXXXX")
  chmod 700 "$work"
  pids=()
  trap 'stop_pids "${pids[@]}"; rm -rf "$work"' EXIT
}

# A private Xvfb on the first display number no server has claimed (Xvfb's own lock settles
# a race), without TCP and with a cookie of its own in $1/Xauthority, its log in $1. Appends
# its process id to `pids` and exports DISPLAY and XAUTHORITY; fails when none starts.
start_xvfb() {
  local folder=$1 n server
  export XAUTHORITY=$folder/Xauthority
  for n in $(seq 70 130); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    : >"$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add ":$n" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    # -noreset: the server would restart when its last client goes (the readiness check),
    # turning away a client that connects meanwhile.
    Xvfb ":$n" -nolisten tcp -noreset -auth "$XAUTHORITY" -screen 0 1280x800x24 \
      >"$folder/xvfb-$n.log" 2>&1 &
    server=$!
    if wait_for env DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      pids+=("$server")
      export DISPLAY=:$n
      return 0
    fi
    stop_pids "$server"
  done
  echo "could not start Xvfb" >&2
  cat "$folder"/xvfb-*.log >&2
  return 1
}

# The one filter every tier takes: a test runs when its full name (Suite.Test for GoogleTest,
# module.Class.test_name for Python's unittest) contains the filter, `*` matching any text.
# A tier script takes it as its second argument, else from QUORLEN_TEST_FILTER, which is how
# `QUORLEN_TEST_FILTER=... ctest -R TIER` hands it on. Prints it; empty selects every test.
tier_filter() {
  printf '%s' "${1:-${QUORLEN_TEST_FILTER:-}}"
}
# The filter as GoogleTest's --gtest_filter value.
gtest_pattern() {
  printf '*%s*' "$1"
}
