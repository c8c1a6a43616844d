#!/usr/bin/env bash
# The key guard under floods from another account, as root: the program and the guard of
# BUILD_DIR installed into a root-owned prefix (the program setgid to its group, as the
# package installs it), the guard on its fixed socket in a folder private to the run, a
# real system bus and polkitd, and a private Xvfb for a windowed program left running.
# guard_floods_test.py starts the guard twice, once within the limits of the shipped unit
# (emulated: no systemd here) and once as started by hand, and stops it itself; whatever it
# leaves is stopped here by process id.
#   tests/adapter/run-guard-floods.sh BUILD_DIR [FILTER]     (FILTER: a unittest -k pattern)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
support=$here/../support
# shellcheck source=../support/guard-tier.sh
source "$support/guard-tier.sh"
build=$(realpath "${1:?usage: run-guard-floods.sh BUILD_DIR [FILTER]}")
filter=${2:-}
prefix=/opt/quorlen-floods
group=quorlen-safe
socket=/run/quorlen-safe/guard.socket
require_root

# The program reaches only the guard at its fixed socket: the run happens in a mount
# namespace of its own with an empty tmpfs over the socket's folder, so the guard started
# here is the only one the program reaches, and no other guard (the machine's, another
# tier's) is disturbed.
if [[ ${QUORLEN_FLOODS_UNSHARED:-} != 1 ]]; then
  QUORLEN_FLOODS_UNSHARED=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
if [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]]; then
  echo "run-guard-floods.sh: not in a mount namespace of its own" >&2
  exit 1
fi
mkdir -p "$(dirname "$socket")"
mount -t tmpfs -o mode=755,size=1m quorlen-floods "$(dirname "$socket")"

start_scratch floods
chmod 755 "$work"
cleanup() {
  [[ -f $work/guard.pid ]] && stop_pids "$(cat "$work/guard.pid")"
  stop_pids "${pids[@]}"
  "$support/system-services.sh" stop "$work/services" || true
  # The cgroups the test made, should a failed run have left one.
  if [[ -f $work/cgroups ]]; then
    while read -r folder; do rmdir "$folder" 2>/dev/null || true; done <"$work/cgroups"
  fi
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT

make_test_users
install_setgid_program "$build" "$prefix" "$group"
"$support/system-services.sh" start "$work/services"
start_xvfb "$work"
chmod 644 "$XAUTHORITY"

QUORLEN_INSTALLED=$prefix/bin/quorlen-safe \
  QUORLEN_GUARD=$prefix/libexec/quorlen-safe/quorlen-guard QUORLEN_GUARD_SOCKET=$socket \
  QUORLEN_UNITS=$build/packaging/local QUORLEN_WORK=$work QUORLEN_PROGRAM_GROUP=$group \
  python3 "$here/guard_floods_test.py" ${filter:+-k "$filter"}
