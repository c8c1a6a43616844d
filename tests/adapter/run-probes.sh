#!/usr/bin/env bash
# The probes on the real executable: the argument list on the build tree's program, the
# self-check and the availability test on a root-owned install, setgid to the program's
# group as the package installs it, run as the test user, against a real system bus,
# polkitd and the key guard on its fixed socket. probes_test.py starts and stops the guard
# (it stops it to see the probe without one); whatever guard it leaves is stopped here by
# its process id.
#   run-probes.sh BUILD_DIR [FILTER]     (FILTER: see tier_filter in tests/support/processes.sh)
set -euo pipefail
# shellcheck source=../support/guard-tier.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/guard-tier.sh"
require_root
build=$(realpath "${1:?usage: run-probes.sh BUILD_DIR [FILTER]}")
filter=$(tier_filter "${2:-}")
here=$(dirname "$(realpath "$0")")
support=$here/../support
prefix=/opt/quorlen-probes
group=quorlen-safe
socket=/run/quorlen-safe/guard.socket
export QUORLEN_TEST_USER=${QUORLEN_TEST_USER:-quorlen-test}
export QUORLEN_TEST_PASSWORD=${QUORLEN_TEST_PASSWORD:-quorlen-test-password}

# The program reaches only the guard at the fixed socket: one that answers there already
# (the machine's own, or another test run's) would be the one these tests ask.
listening() {
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
    "$socket" 2>/dev/null
}
if listening; then
  echo "run-probes.sh: a key guard already listens at $socket; stop it first (these tests" \
    "start their own there)" >&2
  exit 1
fi

state=$(mktemp -d /tmp/quorlen-probes.XXXXXX)
# A display for the windowed starts that show the unavailability alert, which the test user
# may use: its cookie in a folder of its own, readable by all.
display=$(mktemp -d /tmp/quorlen-probes-display.XXXXXX)
chmod 755 "$display"
pids=()
cleanup() {
  [[ -f $state/guard.pid ]] && stop_pids "$(cat "$state/guard.pid")"
  stop_pids "${pids[@]}"
  "$support/system-services.sh" stop "$state" || true
  rm -rf "$prefix" "$state" "$display"
}
trap cleanup EXIT
start_xvfb "$display" || exit 1
chmod 644 "$XAUTHORITY"

"$support/test-user.sh"
install_setgid_program "$build" "$prefix" "$group"
"$support/system-services.sh" start "$state"

QUORLEN_BUILT=$build/bin/quorlen-safe QUORLEN_INSTALLED=$prefix/bin/quorlen-safe \
  QUORLEN_GUARD=$prefix/libexec/quorlen-safe/quorlen-guard QUORLEN_GUARD_SOCKET=$socket \
  QUORLEN_SERVICES=$support/system-services.sh QUORLEN_STATE=$state \
  python3 "$here/probes_test.py" ${filter:+-k "*$filter*"}
