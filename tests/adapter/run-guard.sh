#!/usr/bin/env bash
# Adapter tier for the key guard, as root: the guard of BUILD_DIR started by hand on a
# private socket, without a TPM, with its state in a temporary folder, in the setting that
# tests/support/guard-tier.sh makes (the setgid caller, polkitd, the scripted agent). Then
# guard_test.py drives callers as the unprivileged test users. Everything started here is
# stopped by its process id on exit; a guard that does not end cleanly on SIGTERM (a
# sanitizer's report, say) fails the tier.
#   tests/adapter/run-guard.sh BUILD_DIR [FILTER]     (FILTER: see tier_filter in processes.sh)
# QUORLEN_GUARD_DRIVER names another script to run in the same setting in place of
# guard_test.py (bench/guard does).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../support/guard-tier.sh
source "$here/../support/guard-tier.sh"
build=$(cd "${1:?usage: run-guard.sh BUILD_DIR [FILTER]}" && pwd)
filter=$(tier_filter "${2:-}")
guard_tier_setup guard "$build"

socket=$work/run/guard.socket
log=$work/guard.log
start_guard "$socket" "$work/guard-state" "$log" --tpm none

set +e
QUORLEN_GUARD_SOCKET=$socket QUORLEN_GUARD_STATE=$work/guard-state QUORLEN_GUARD_LOG=$log \
  /usr/bin/python3 "${QUORLEN_GUARD_DRIVER:-$here/guard_test.py}" ${filter:+-k "*$filter*"}
rc=$?
stop_guard "$log" || rc=1
if ((rc != 0)); then
  echo "--- guard log" >&2
  cat "$log" >&2
fi
exit $rc
