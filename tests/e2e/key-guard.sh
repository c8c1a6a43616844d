#!/usr/bin/env bash
# Starts or stops the key guard for one end-to-end session, by hand as root, the way a
# machine without systemd runs it:
#   key-guard.sh start GUARD STATE_DIR [--tpm]    (GUARD: the installed quorlen-guard)
#   key-guard.sh stop STATE_DIR
# With --tpm a software TPM (swtpm, on a private socket in STATE_DIR) stands in for the
# machine's /dev/tpmrm0, and the guard keeps its device key sealed by it.
# The guard keeps its device key in STATE_DIR/guard and logs to STATE_DIR/guard.log; its
# process id goes to STATE_DIR/guard.pid and is what stop ends. It listens at its fixed
# socket, so the caller first puts a private, empty folder there (a tmpfs in a mount
# namespace of its own): no other guard can answer the program, and this one disturbs none.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"

socket=/run/quorlen-safe/guard.socket

case ${1:-} in
  start)
    guard=$2
    state=$3
    if [[ -e $socket ]]; then
      echo "key-guard: $socket already exists: another guard would answer the program" >&2
      exit 1
    fi
    mkdir -p "$state/guard"
    chmod 700 "$state/guard"
    options=()
    if [[ ${4:-} == --tpm ]]; then
      mkdir -p "$state/tpm/state"
      tpm=$state/tpm/tpm.socket
      swtpm socket --tpm2 --tpmstate "dir=$state/tpm/state" \
        --server "type=unixio,path=$tpm" --ctrl "type=unixio,path=$tpm.ctrl" \
        --flags startup-clear >"$state/tpm/swtpm.log" 2>&1 </dev/null &
      echo "$!" >"$state/tpm.pid"
      wait_for test -S "$tpm"
      options=(--tpm "swtpm:path=$tpm")
    fi
    "$guard" --state-directory "$state/guard" "${options[@]}" >"$state/guard.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$state/guard.pid"
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      [[ -S $socket ]] && grep -q 'serving at' "$state/guard.log" && exit 0
      sleep 0.1
    done
    echo "key-guard: the guard did not start listening at $socket:" >&2
    tail -n 20 "$state/guard.log" >&2
    exit 1
    ;;
  stop)
    state=$2
    [[ -f $state/guard.pid ]] || exit 0
    stop_pids "$(cat "$state/guard.pid")"
    rm -f "$state/guard.pid"
    if [[ -f $state/tpm.pid ]]; then
      stop_pids "$(cat "$state/tpm.pid")"
      rm -f "$state/tpm.pid"
    fi
    ;;
  *)
    echo "usage: $0 start GUARD STATE_DIR [--tpm] | stop STATE_DIR" >&2
    exit 2
    ;;
esac
