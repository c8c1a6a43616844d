#!/usr/bin/env bash
# Adapter tier for the store: runs adapter_keychain_test against a real gnome-keyring on a
# private session bus, in a temporary HOME, then in two places where no store answers.
# Everything started here is stopped by its process id on exit.
#   tests/adapter/run-keyring.sh BUILD_DIR [FILTER]     (FILTER: see tier_filter in processes.sh)
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
build=$(cd "${1:?usage: run-keyring.sh BUILD_DIR [FILTER]}" && pwd)
filter=$(gtest_pattern "$(tier_filter "${2:-}")")
test_bin=$build/tests/adapter_keychain_test
[[ -x $test_bin ]] || { echo "missing $test_bin: build first" >&2; exit 2; }

start_scratch keyring

export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME || true

failed=0
selected=0
# Runs the tests of program $2 that the phase needs ($3) and the filter selects, with the
# environment assignments that follow; false, running nothing, when none is selected.
run_phase() {
  local name=$1 bin=$2 phase=$3 selection
  shift 3
  selection=$(gtest_selection "$bin" "$phase" "$filter")
  [[ -n $selection ]] || return 1
  selected=1
  echo "== $name"
  env "$@" "$bin" --gtest_filter="$selection" || failed=1
}

# 1. A real store.
start_session_bus "$work/keyring.socket"
gnome-keyring-daemon --foreground --unlock --components=secrets \
  <<<"quorlen-adapter-keyring" >"$work/keyring.log" 2>&1 &
keyring=$!
pids+=("$keyring")
wait_for session_name_owned org.freedesktop.secrets

run_phase "session cipher" "$build/tests/adapter_session_cipher_test" '*' || true

run_phase "Secret Service: stores and lists" "$test_bin" \
  'KeychainTest.*:-*ListingShows*:*Locked*:*CrossesTheBus*:*Stopped*:*PromptIsWaitedFor*:*ProviderRestarted*' || true

# The daemon stopped, and continued again by the test; by this script too, should the test
# end before it could.
run_phase "Secret Service: a stopped provider" "$test_bin" '*Stopped*' \
  QUORLEN_STOPPED_PROVIDER_PID="$keyring" || true
kill -CONT "$keyring"

# The provider stopped and started again on the same keyring, by the test, twice: the
# store's session is opened again once.
cat >"$work/restart-keyring.sh" <<RESTART
#!/usr/bin/env bash
set -e
source "$(dirname "$(realpath "$0")")/../support/processes.sh"
stop_pids "\$(cat "$work/keyring.pid")"
gnome-keyring-daemon --foreground --unlock --components=secrets \\
  <<<"quorlen-adapter-keyring" >>"$work/keyring.log" 2>&1 &
echo \$! >"$work/keyring.pid"
wait_for session_name_owned org.freedesktop.secrets
RESTART
chmod +x "$work/restart-keyring.sh"
echo "$keyring" >"$work/keyring.pid"
run_phase "Secret Service: a provider restarted" "$test_bin" '*ProviderRestarted*' \
  QUORLEN_RESTART_PROVIDER="$work/restart-keyring.sh" || true
keyring=$(cat "$work/keyring.pid")
pids+=("$keyring")

# An add and a read, watched: the secret crosses the bus only encrypted. The monitor keeps
# the messages whole, so the plain bytes would show as they are.
dbus-monitor --session --binary >"$work/secret-monitor.bin" 2>/dev/null &
monitor=$!
pids+=("$monitor")
wait_for test -s "$work/secret-monitor.bin"
ran=0
run_phase "Secret Service: the secret on the bus" "$test_bin" '*CrossesTheBus*' && ran=1
sleep 0.3
kill "$monitor" 2>/dev/null || true
# The item's label travels in the same message as its secret: the monitor saw the add.
if ((!ran)); then
  :
elif ! grep -qa 'dh-ietf1024-sha256-aes128-cbc-pkcs7' "$work/secret-monitor.bin" ||
  ! grep -qa 'Watched key' "$work/secret-monitor.bin" ||
  ! grep -qa 'GetSecret' "$work/secret-monitor.bin"; then
  echo "FAILED: the bus monitor missed the session, the add or the read" >&2
  failed=1
elif grep -qa 'quorlen-bus-canary-7Qx2' "$work/secret-monitor.bin"; then
  echo "FAILED: the secret crossed the session bus in the clear" >&2
  failed=1
fi

# The listing runs watched: no secret may be fetched while it does.
dbus-monitor --session >"$work/monitor.log" 2>&1 &
monitor=$!
pids+=("$monitor")
wait_for test -s "$work/monitor.log"
ran=0
run_phase "Secret Service: listing among odd items, locked collection" "$test_bin" \
  '*ListingShows*:*Locked*' && ran=1
sleep 0.3
kill "$monitor" 2>/dev/null || true
if ((!ran)); then
  :
elif ! grep -q 'member=SearchItems' "$work/monitor.log"; then
  echo "FAILED: the bus monitor saw no listing" >&2
  failed=1
elif grep -E 'member=(GetSecrets|GetSecret)\b' "$work/monitor.log"; then
  echo "FAILED: a secret was fetched during the listing tests" >&2
  failed=1
fi

# A prompt the owner takes long to answer: the keyring's unlock prompt, held by a stand-in
# for its prompter.
run_phase "Secret Service: a prompt answered late" "$test_bin" '*PromptIsWaitedFor*' \
  QUORLEN_HELD_PROMPTER="$(dirname "$(realpath "$0")")/../support/helpers/held-prompter.py" ||
  true

# 2. No session bus at all.
run_phase "no session bus" "$test_bin" 'Unreachable.*' \
  -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/empty" QUORLEN_EXPECT_UNREACHABLE=1 || true

# 3. A session bus on which nobody serves the store.
start_session_bus "$work/bare.socket"
run_phase "session bus without a Secret Service" "$test_bin" 'Unreachable.*' \
  QUORLEN_EXPECT_UNREACHABLE=1 || true

((selected)) || { echo "run-keyring: no test matches $filter" >&2; exit 2; }
exit $failed
