# shellcheck shell=bash
# The setting of the key guard's adapter tiers (tests/adapter/run-guard.sh, run-tpm.sh) and
# of bench/guard; source it. guard_tier_setup NAME BUILD_DIR, as root:
#   - checks for the guard, the caller and the scripted agent of BUILD_DIR;
#   - makes the two test users and the test group;
#   - installs the caller setgid to that group, root-owned, under /opt/quorlen-NAME-test
#     (and a copy without the setgid bit), and the agent into a work folder;
#   - installs the program's polkit policy and starts the system bus and polkitd if none
#     answer;
#   - exports what tests/adapter/guard_harness.py reads, and sets guard, prefix, group,
#     work and caller for the script.
# Everything it starts, and a guard started with start_guard, is stopped by process id when
# the script exits, and its folders removed. require_root, make_test_users and
# install_setgid_program serve the tiers that install the program itself (run-probes.sh,
# run-guard-floods.sh) too.
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

guard_tier_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
guard_tier_top=$(cd "$guard_tier_support/../.." && pwd)
guard_pid=
prefix=
work=

guard_tier_cleanup() {
  [[ -n $guard_pid ]] && stop_pids "$guard_pid"
  if [[ -n $work ]]; then
    "$guard_tier_support/system-services.sh" stop "$work/services" || true
    rm -rf "$work"
  fi
  [[ -n $prefix ]] && rm -rf "$prefix"
}

# Exits unless run as root.
require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "run as root (this installs a setgid program and starts the guard)" >&2
    exit 2
  fi
}

# Makes the two test users, exporting their names and passwords (these defaults unless set).
make_test_users() {
  export QUORLEN_TEST_USER=${QUORLEN_TEST_USER:-quorlen-test}
  export QUORLEN_TEST_PASSWORD=${QUORLEN_TEST_PASSWORD:-quorlen-test-password}
  export QUORLEN_TEST_USER2=${QUORLEN_TEST_USER2:-quorlen-test2}
  export QUORLEN_TEST_PASSWORD2=${QUORLEN_TEST_PASSWORD2:-quorlen-test2-password}
  "$guard_tier_support/test-user.sh"
  QUORLEN_TEST_USER=$QUORLEN_TEST_USER2 QUORLEN_TEST_PASSWORD=$QUORLEN_TEST_PASSWORD2 \
    "$guard_tier_support/test-user.sh"
}

# Installs BUILD_DIR into the root-owned PREFIX with the program setgid to GROUP (made when
# missing), as the package installs it: install_setgid_program BUILD_DIR PREFIX GROUP.
install_setgid_program() {
  local build=$1 prefix=$2 group=$3
  getent group "$group" >/dev/null || groupadd --system "$group"
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  chmod -R go-w "$prefix"
  # The group first, since changing it clears the setgid bit.
  chgrp "$group" "$prefix/bin/quorlen-safe"
  chmod 2755 "$prefix/bin/quorlen-safe"
}

guard_tier_setup() {
  local name=$1 build=$2
  require_root
  guard=$build/libexec/quorlen-guard
  local helpers=$build/tests/support/helpers program
  for program in "$guard" "$helpers/quorlen-guard-caller" "$helpers/quorlen-test-agent"; do
    [[ -x $program ]] || { echo "missing $program: build it first" >&2; exit 2; }
  done

  group=quorlen-guard-test
  prefix=/opt/quorlen-$name-test

  work=$(mktemp -d "/tmp/quorlen-$name.XXXXXX")
  # The test users reach the guard's socket and the agent's answers in here.
  chmod 755 "$work"
  trap guard_tier_cleanup EXIT

  make_test_users
  getent group "$group" >/dev/null || groupadd --system "$group"

  # The caller the guard serves: root-owned, setgid to the test group, in folders only root
  # can change; and the same program without the setgid bit.
  rm -rf "$prefix"
  install -d -o root -g root -m 755 "$prefix" "$prefix/bin"
  caller=$prefix/bin/quorlen-guard-caller
  install -o root -g "$group" -m 2755 "$helpers/quorlen-guard-caller" "$caller"
  install -o root -g root -m 755 "$helpers/quorlen-guard-caller" "$caller-plain"
  install -m 755 "$helpers/quorlen-test-agent" "$work/quorlen-test-agent"

  # polkitd reads the policy at its start.
  install -m 644 "$guard_tier_top/packaging/com.quorlen.safe.policy" /usr/share/polkit-1/actions/
  "$guard_tier_support/system-services.sh" start "$work/services"
  action_known() { pkaction --action-id com.quorlen.safe.copy >/dev/null 2>&1; }
  wait_for action_known

  export QUORLEN_GUARD=$guard QUORLEN_GUARD_GROUP=$group QUORLEN_CALLER=$caller \
    QUORLEN_CALLER_PLAIN=$caller-plain QUORLEN_AGENT=$work/quorlen-test-agent \
    QUORLEN_WORK=$work
}

# Starts the guard serving the caller on SOCKET, keeping its device key in STATE, with its
# standard error in LOG and any further options; waits for its socket. Sets guard_pid.
start_guard() {
  local socket=$1 state=$2 log=$3
  shift 3
  "$guard" --socket "$socket" --state-directory "$state" --program "$caller" --group "$group" \
    "$@" 2>"$log" &
  guard_pid=$!
  if ! wait_for test -S "$socket"; then
    cat "$log" >&2
    exit 1
  fi
}

# Stops the guard start_guard started; fails, showing LOG, when it does not end cleanly on
# SIGTERM (a sanitizer's report at exit, say) or LOG holds a sanitizer report.
stop_guard() {
  local log=$1 status=0
  stop_pids "$guard_pid"
  wait "$guard_pid" || status=$?
  guard_pid=
  if ((status != 0)); then
    echo "the guard ended with status $status" >&2
  elif grep -qE 'ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|runtime error: ' "$log"; then
    echo "the guard's log holds a sanitizer report" >&2
    status=1
  fi
  return $status
}
