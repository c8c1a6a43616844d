#!/usr/bin/env bash
# Runs one command as the unprivileged test user inside a complete desktop session, against
# the program installed the way a user would have it:
#   harness.sh [--without-polkit | --tpm | --desktop | --desktop-lxqt] BUILD_DIR -- COMMAND...
#
# As root it installs BUILD_DIR into a root-owned prefix (the program opens only from such a
# build), installs the polkit policy with it, makes the test user, starts a system bus and
# polkitd of its own, then the key guard by hand (key-guard.sh). session.sh then starts, as
# the test user, Xvfb, a session bus, the accessibility bus and gnome-keyring with an
# unlocked login collection, and runs COMMAND there. The command finds the program in
# $QUORLEN_E2E_PROGRAM, may write files to $QUORLEN_E2E_OUT, and its exit status is the
# harness's.
#
# With QUORLEN_E2E_PACKAGE naming a .deb, the program is the package installed with
# apt-get into /usr instead, and the package is removed again at the end.
#
# The program is setgid to the guard's group, root-owned, mode 2755, as the package's
# postinst leaves it; where an install left another mode (a build folder install, a package
# without that postinst), the harness sets it itself.
#
# The whole run happens in a mount namespace of its own, with empty tmpfs folders over the
# system bus's folder and the guard's socket folder: the system bus, polkitd and the guard
# started here are the only ones the program and the agent reach, and those of the machine
# (or of another run) are neither reached nor disturbed. A caller that has already made such
# a namespace for itself (privileged.py) says so in QUORLEN_E2E_MNTNS.
# Runs of the harness take turns (a lock in /run/lock): each installs into the same /usr.
#
# --tpm runs the guard with its device key sealed by a software TPM (see key-guard.sh).
#
# --without-polkit runs the session where the system bus answers but no polkit authority
# is on it (see without-polkit.sh), so neither the guard nor the program finds one to ask.
#
# --desktop runs the session the way a desktop login has it: inside a login session of its
# own (a cgroup named session-ID.scope and a /run/systemd/sessions/ID record, all that
# polkit reads of one), with a real window manager (openbox) and a real polkit agent
# (mate-polkit) registered for that session; see session.sh. --desktop-lxqt runs the same
# session with LXQt's polkit agent (lxqt-policykit) in place of mate-polkit.
#
# Everything started here, directly or through D-Bus activation, carries a per-run marker
# in its environment; on exit, whatever still carries it is stopped by its process id.
# Nothing typed into the program is ever written to a log here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

# Into a mount namespace of its own first (see above); the same arguments again there.
if ((EUID == 0)) && [[ ${QUORLEN_E2E_MNTNS:-} != "$(readlink /proc/self/ns/mnt)" ]]; then
  if [[ ${QUORLEN_E2E_UNSHARED:-} != 1 ]]; then
    QUORLEN_E2E_UNSHARED=1 exec unshare --mount --propagation private -- "$0" "$@"
  fi
  QUORLEN_E2E_MNTNS=$(readlink /proc/self/ns/mnt)
  export QUORLEN_E2E_MNTNS
fi
unset QUORLEN_E2E_UNSHARED

without_polkit=0
tpm=0
desktop=0
desktop_agent=mate
case ${1:-} in
  --without-polkit) without_polkit=1; shift ;;
  --tpm) tpm=1; shift ;;
  --desktop) desktop=1; shift ;;
  --desktop-lxqt) desktop=1; desktop_agent=lxqt; shift ;;
esac
if (($# < 3)) || [[ $2 != -- ]]; then
  echo "usage: $0 [--without-polkit | --tpm | --desktop | --desktop-lxqt] BUILD_DIR --" \
    "COMMAND [ARGS...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift 2

if ((EUID != 0)); then
  echo "harness: must run as root (it installs the program and starts polkitd)" >&2
  exit 2
fi

package=${QUORLEN_E2E_PACKAGE:-}
prefix=${QUORLEN_E2E_PREFIX:-/opt/quorlen-e2e}
[[ -n $package ]] && prefix=/usr
user=${QUORLEN_TEST_USER:-quorlen-test}
password=${QUORLEN_TEST_PASSWORD:-quorlen-test-password}
program=$prefix/bin/quorlen-safe
guard=$prefix/libexec/quorlen-safe/quorlen-guard
policy=/usr/share/polkit-1/actions/com.quorlen.safe.policy
# The group the program is setgid to, as the guard knows it.
group=$(awk -F'"' '/kProgramGroup =/ {print $2}' "$root/platform/linux/shared/guard_protocol.h")
guard_socket_folder=/run/quorlen-safe

# Nothing started from here leaves a core file behind.
ulimit -c 0
umask 022

# One run at a time: each installs into the same prefix and removes it at its end.
lock=/run/lock/quorlen-e2e.lock
touch "$lock"
exec 9<"$lock"
if ! flock -n 9; then
  echo "harness: waiting for another end-to-end run to finish" >&2
  flock -w 3600 9 || { echo "harness: gave up waiting for $lock" >&2; exit 1; }
fi

state=$(mktemp -d /tmp/quorlen-e2e.XXXXXX)
chmod 711 "$state"
marker=$(basename "$state")-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
services_started=0
package_installed=0
group_added=0
login_cgroup=

log() { echo "harness: $*" >&2; }

# Every process, of any user, whose environment holds this run's marker.
marked_pids() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    ((pid == $$ || pid == BASHPID)) && continue
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "QUORLEN_E2E_SESSION=$marker"; then
      echo "$pid"
    fi
  done
}

cleanup() {
  local status=$?
  local pids pid
  pids=$(marked_pids)
  if [[ -n $pids ]]; then
    log "stopping leftover processes: ${pids//$'\n'/ }"
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 30); do
      pids=$(marked_pids)
      [[ -z $pids ]] && break
      sleep 0.1
    done
    for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
  fi
  "$here/key-guard.sh" stop "$state" || true
  if [[ -n $login_cgroup && -d $login_cgroup ]]; then
    # Whatever is left in it (nothing, once the marked processes are gone) goes back to
    # the root group first: a group with processes cannot be removed.
    for pid in $(cat "$login_cgroup/cgroup.procs" 2>/dev/null); do
      echo "$pid" >"$cgroup_root/cgroup.procs" 2>/dev/null || true
    done
    rmdir "$login_cgroup" 2>/dev/null || log "could not remove $login_cgroup"
  fi
  if ((services_started)); then
    "$root/tests/support/system-services.sh" stop "$state/system" || true
  fi
  if ((package_installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quorlen-safe >/dev/null 2>&1 || true
  fi
  if ((group_added)); then
    groupdel "$group" 2>/dev/null || true
  fi
  if ((status != 0)) && [[ -d $state/user/logs ]]; then
    # Service logs only: the program's own output stays with the test that reads it.
    local f
    for f in "$state"/user/logs/*.log "$state/guard.log"; do
      [[ -s $f ]] || continue
      echo "---- $(basename "$f")" >&2
      tail -n 20 "$f" >&2
    done
  fi
  rm -rf "$state"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The installed program: a clean root-owned prefix, directories 755, files not writable by
# others, so the program's own integrity check accepts it.
if [[ -n $package ]]; then
  package=$(realpath "$package")
  package_installed=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$package" >"$state/install.log" 2>&1 || {
    cat "$state/install.log" >&2
    exit 1
  }
else
  [[ -f $build/cmake_install.cmake ]] || { log "$build is not a configured build folder"; exit 1; }
  rm -rf "$prefix"
  mkdir -p "$prefix"
  cmake --install "$build" --prefix "$prefix" >"$state/install.log" 2>&1 || {
    cat "$state/install.log" >&2
    exit 1
  }
  chown -R root:root "$prefix"
  chmod -R go-w "$prefix"
fi
[[ -x $program ]] || { log "install left no $program"; exit 1; }
[[ -x $guard ]] || { log "install left no $guard"; exit 1; }
[[ -f $policy ]] || { log "install left no $policy"; exit 1; }

# root, the guard's group, setgid: the package's postinst does it; any other install gets it
# here. chgrp clears the setgid bit, so the mode comes after it.
[[ $group =~ ^[a-z][a-z0-9-]*$ ]] || { log "no program group in platform/linux/shared/guard_protocol.h"; exit 1; }
if [[ $(stat -c '%U:%G %a' "$program") != "root:$group 2755" ]]; then
  log "the install left $program as $(stat -c '%U:%G %a' "$program"); making it root:$group 2755"
  if ! getent group "$group" >/dev/null; then
    groupadd --system "$group"
    group_added=1
  fi
  chown "root:$group" "$program"
  chmod 2755 "$program"
fi

"$root/tests/support/test-user.sh"
uid=$(id -u "$user")

# Xvfb refuses a socket folder it does not trust.
mkdir -p /tmp/.X11-unix
chmod 1777 /tmp/.X11-unix

# The system bus's folder and the guard's socket folder, private to this run: its system bus
# and polkitd are its own (another run that stops the machine's shared ones stops none of
# these), and the guard started below is the only one the program can reach.
if [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]]; then
  log "not in a mount namespace of its own; refusing to mount over /run"
  exit 1
fi
for folder in /run/dbus "$guard_socket_folder"; do
  mkdir -p "$folder"
  mount -t tmpfs -o mode=755,size=1m quorlen-e2e "$folder"
done

mkdir -p "$state/system"
services_started=1
"$root/tests/support/system-services.sh" start "$state/system" 9<&-

action_registered() { pkaction --action-id "$1" >/dev/null 2>&1; }
for _ in $(seq 1 50); do
  action_registered com.quorlen.safe.copy && action_registered com.quorlen.safe.delete && break
  sleep 0.1
done
if ! action_registered com.quorlen.safe.copy || ! action_registered com.quorlen.safe.delete; then
  log "polkitd does not list the program's two actions"
  exit 1
fi

# The guard, as root, by hand. In the session without polkit it runs inside that session's
# own namespace instead.
if ((!without_polkit)); then
  guard_options=()
  ((tpm)) && guard_options=(--tpm)
  QUORLEN_E2E_SESSION="$marker" "$here/key-guard.sh" start "$guard" "$state" \
    "${guard_options[@]}" 9<&-
fi

# The scripted polkit agent the flow tests answer authentication requests with, where the
# test user can run it whatever the build folder's permissions.
agent=
if [[ -x $build/tests/support/helpers/quorlen-test-agent ]]; then
  agent=$state/quorlen-test-agent
  install -m 755 "$build/tests/support/helpers/quorlen-test-agent" "$agent"
fi

# The test user's side: private, owned by it, gone at the end.
mkdir -p "$state/user"
chown "$user:" "$state/user"
chmod 700 "$state/user"
out=${QUORLEN_E2E_OUT:-$state/user/out}
mkdir -p "$out"
chown "$user:" "$out"

# The desktop session's login session: polkit finds a process's session from the cgroup v2
# path it is in (a session-ID.scope at the root of the hierarchy) and reads the session's
# user and state from /run/systemd/sessions/ID; the record goes to a tmpfs private to this
# run. The group's name carries this run's process id, so parallel machines' runs differ.
if ((desktop)); then
  cgroup_root=/sys/fs/cgroup
  [[ $(stat -fc %T "$cgroup_root") == cgroup2fs ]] || cgroup_root=/sys/fs/cgroup/unified
  if [[ $(stat -fc %T "$cgroup_root" 2>/dev/null) != cgroup2fs ]]; then
    log "no cgroup v2 hierarchy to put the login session in"
    exit 1
  fi
  login_session=qe$$
  login_cgroup=$cgroup_root/session-$login_session.scope
  mkdir "$login_cgroup"
  mkdir -p /run/systemd/sessions
  mount -t tmpfs -o mode=755,size=1m quorlen-e2e-sessions /run/systemd/sessions
  printf '%s\n' "UID=$uid" "USER=$user" ACTIVE=1 STATE=active REMOTE=0 TYPE=x11 CLASS=user \
    SEAT=seat0 >"/run/systemd/sessions/$login_session"
fi

session=()
if ((desktop)); then
  # Into the login session just before becoming the test user: everything of the session
  # and nothing of the harness's own is in it.
  session=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$login_cgroup")
elif ((without_polkit)); then
  session=(env QUORLEN_E2E_HOST_MNTNS="$(readlink /proc/$$/ns/mnt)" QUORLEN_E2E_SESSION="$marker"
    QUORLEN_E2E_GUARD="$guard"
    unshare --mount --propagation private "$here/without-polkit.sh" "$state" --)
fi

set +e
printf '%s\n' "$password" | "${session[@]}" runuser -u "$user" -- env -i \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 \
  USER="$user" LOGNAME="$user" \
  QUORLEN_E2E_SESSION="$marker" \
  QUORLEN_E2E_STATE="$state/user" \
  QUORLEN_E2E_OUT="$out" \
  QUORLEN_E2E_PROGRAM="$program" \
  QUORLEN_E2E_WITHOUT_POLKIT="$without_polkit" \
  QUORLEN_E2E_DESKTOP="$desktop" \
  QUORLEN_E2E_DESKTOP_AGENT="$desktop_agent" \
  QUORLEN_E2E_GUARD_LOG="$state/guard.log" \
  QUORLEN_E2E_UID="$uid" \
  QUORLEN_E2E_AGENT="$agent" \
  PYTHONPATH="$here" \
  PYTHONDONTWRITEBYTECODE=1 \
  "$here/session.sh" "$@" 9<&-
status=$?
set -e
exit "$status"
