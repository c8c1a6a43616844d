#!/usr/bin/env bash
# Adapter tier for the key guard, as root: the guard of BUILD_DIR started by hand on a
# private socket with its state in a temporary folder, a small caller of it installed
# setgid to a test group in a root-owned folder (and a copy without the setgid bit), the
# system bus and polkitd with the program's policy, and the scripted polkit agent. Then
# guard_test.py drives callers as the unprivileged test users. Everything started here is
# stopped by its process id on exit; a guard that does not end cleanly on SIGTERM (a
# sanitizer's report, say) fails the tier.
#   tests/adapter/run-guard.sh BUILD_DIR [FILTER]     (FILTER: a unittest -k pattern)
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
build=$(cd "${1:?usage: run-guard.sh BUILD_DIR [FILTER]}" && pwd)
filter=${2:-}
here=$(dirname "$(realpath "$0")")
top=$(cd "$here/../.." && pwd)
support=$top/tests/support

if [[ $(id -u) -ne 0 ]]; then
  echo "run-guard.sh: run as root (it installs a setgid program and starts the guard)" >&2
  exit 2
fi
guard=$build/libexec/quorlen-guard
caller=$build/tests/support/helpers/quorlen-guard-caller
agent=$build/tests/support/helpers/quorlen-test-agent
for program in "$guard" "$caller" "$agent"; do
  [[ -x $program ]] || { echo "missing $program: build it first" >&2; exit 2; }
done

group=quorlen-guard-test
prefix=/opt/quorlen-guard-test
export QUORLEN_TEST_USER=${QUORLEN_TEST_USER:-quorlen-test}
export QUORLEN_TEST_PASSWORD=${QUORLEN_TEST_PASSWORD:-quorlen-test-password}
export QUORLEN_TEST_USER2=${QUORLEN_TEST_USER2:-quorlen-test2}
export QUORLEN_TEST_PASSWORD2=${QUORLEN_TEST_PASSWORD2:-quorlen-test2-password}

work=$(mktemp -d /tmp/quorlen-guard.XXXXXX)
# The test users reach the guard's socket and the agent's answers in here.
chmod 755 "$work"
guard_pid=
cleanup() {
  [[ -n $guard_pid ]] && stop_pids "$guard_pid"
  "$support/system-services.sh" stop "$work/services" || true
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT

"$support/test-user.sh"
QUORLEN_TEST_USER=$QUORLEN_TEST_USER2 QUORLEN_TEST_PASSWORD=$QUORLEN_TEST_PASSWORD2 \
  "$support/test-user.sh"
getent group "$group" >/dev/null || groupadd --system "$group"

# The caller the guard serves: root-owned, setgid to the test group, in folders only root
# can change; and the same program without the setgid bit.
rm -rf "$prefix"
install -d -o root -g root -m 755 "$prefix" "$prefix/bin"
install -o root -g "$group" -m 2755 "$caller" "$prefix/bin/quorlen-guard-caller"
install -o root -g root -m 755 "$caller" "$prefix/bin/quorlen-guard-caller-plain"
install -m 755 "$agent" "$work/quorlen-test-agent"

# polkitd reads the policy at its start.
install -m 644 "$top/packaging/com.quorlen.safe.policy" /usr/share/polkit-1/actions/
"$support/system-services.sh" start "$work/services"
action_known() { pkaction --action-id com.quorlen.safe.copy >/dev/null 2>&1; }
wait_for action_known

socket=$work/run/guard.socket
"$guard" --socket "$socket" --state-directory "$work/guard-state" \
  --program "$prefix/bin/quorlen-guard-caller" --group "$group" 2>"$work/guard.log" &
guard_pid=$!
if ! wait_for test -S "$socket"; then
  cat "$work/guard.log" >&2
  exit 1
fi

set +e
QUORLEN_GUARD=$guard QUORLEN_GUARD_SOCKET=$socket QUORLEN_GUARD_STATE=$work/guard-state \
  QUORLEN_GUARD_LOG=$work/guard.log QUORLEN_GUARD_GROUP=$group \
  QUORLEN_CALLER=$prefix/bin/quorlen-guard-caller \
  QUORLEN_CALLER_PLAIN=$prefix/bin/quorlen-guard-caller-plain \
  QUORLEN_AGENT=$work/quorlen-test-agent QUORLEN_WORK=$work \
  python3 "$here/guard_test.py" ${filter:+-k "$filter"}
rc=$?

stop_pids "$guard_pid"
wait "$guard_pid"
guard_rc=$?
guard_pid=
if ((guard_rc != 0)); then
  echo "the guard ended with status $guard_rc" >&2
  rc=1
fi
if grep -qE 'ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|runtime error: ' \
  "$work/guard.log"; then
  echo "the guard's log holds a sanitizer report" >&2
  rc=1
fi
if ((rc != 0)); then
  echo "--- guard log" >&2
  cat "$work/guard.log" >&2
fi
exit $rc
