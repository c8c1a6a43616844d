#!/usr/bin/env bash
# The packaging tier: builds the Debian package from BUILD_DIR with CPack and checks it, its
# key guard units and init script and the desktop integration files with Debian's own tools;
# as root, also installs, removes and purges it and runs the guard from its init script (see
# "Installing, removing, purging" below).
#   tests/packaging/run.sh BUILD_DIR
# Needs desktop-file-utils, appstream, lintian, librsvg2-bin, man-db and systemd's
# systemd-analyze (tests/support/deps.sh installs them). Exits non-zero when a check fails.
set -uo pipefail

if (($# != 1)); then
  echo "usage: tests/packaging/run.sh BUILD_DIR" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -e "$1") || exit 2
packaging=$top/packaging

failures=0
pass() { printf 'ok   %s\n' "$1"; }
fail() {
  printf 'FAIL %s\n' "$1"
  [[ -n ${2:-} ]] && printf '%s\n' "$2" | sed 's/^/     /'
  failures=$((failures + 1))
}

work=$(mktemp -d /tmp/quorlen-packaging.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# ---- The package ------------------------------------------------------------------------
# Refreshes the configuration first, so a build folder made before the packaging rules
# existed still gets them.
if ! out=$(cmake "$build" 2>&1 && cpack --config "$build/CPackConfig.cmake" -B "$work/out" 2>&1); then
  fail "cpack builds the package" "$out"
  exit 1
fi
debs=("$work"/out/quorlen-safe_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "cpack builds exactly one package" "$(ls "$work/out")"
  exit 1
fi
deb=${debs[0]}
pass "cpack builds $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"

# Every file the program, its key guard and its desktop integration need, with the mode the
# self-check and Debian expect; all owned by root, and nothing else in the package. The
# program's setgid mode is not in the package: postinst sets it (see below).
expected=$(
  cat <<'EOF'
-rwxr-xr-x root/root ./etc/init.d/quorlen-guard
-rw-r--r-- root/root ./etc/logrotate.d/quorlen-guard
-rw-r--r-- root/root ./lib/systemd/system/quorlen-guard.service
-rw-r--r-- root/root ./lib/systemd/system/quorlen-guard.socket
-rwxr-xr-x root/root ./usr/bin/quorlen-safe
-rw-r--r-- root/root ./usr/lib/quorlen-safe/libquorlen-window.so
-rwxr-xr-x root/root ./usr/libexec/quorlen-safe/quorlen-guard
-rw-r--r-- root/root ./usr/share/applications/com.quorlen.safe.desktop
-rw-r--r-- root/root ./usr/share/doc/quorlen-safe/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorlen-safe/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.quorlen.safe.svg
-rw-r--r-- root/root ./usr/share/man/man1/quorlen-safe.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/com.quorlen.safe.metainfo.xml
-rw-r--r-- root/root ./usr/share/polkit-1/actions/com.quorlen.safe.policy
EOF
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
if [[ $files == "$expected" ]]; then
  pass "package holds the expected files, root-owned, modes 755/644"
else
  fail "package holds the expected files, root-owned, modes 755/644" \
    "$(diff <(echo "$expected") <(echo "$files"))"
fi
odd_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
if [[ -z $odd_dirs ]]; then
  pass "every folder is root-owned with mode 755"
else
  fail "every folder is root-owned with mode 755" "$odd_dirs"
fi

# dpkg-shlibdeps found the libraries (from both the program and the windowed module), and
# the parts loaded at run time that no link names are declared.
depends=$(dpkg-deb -f "$deb" Depends)
missing=()
for want in qt6-qpa-plugins polkitd adduser libqt6widgets6 libglib2.0-0 libgcrypt20 libicu72 libc6 \
  libtss2-sys1 libtss2-tctildr0 libtss2-tcti-device0 tpm-udev; do
  [[ ", $depends," == *", $want"[\ ,]* ]] || missing+=("$want")
done
if ((${#missing[@]} == 0)); then
  pass "Depends declares the run-time needs"
else
  fail "Depends declares the run-time needs" "missing: ${missing[*]}; Depends: $depends"
fi

# ---- Maintainer scripts, the key guard's units and init script -----------------------------
dpkg-deb -e "$deb" "$work/control"
# Every file in /etc is the administrator's: a conffile, which dpkg keeps when changed.
etc_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 ~ /^\.\/etc\// {print substr($6, 2)}' | LC_ALL=C sort)
conffiles=$(LC_ALL=C sort "$work/control/conffiles" 2>/dev/null)
if [[ -n $etc_files && $conffiles == "$etc_files" ]]; then
  pass "the files in /etc are the conffiles"
else
  fail "the files in /etc are the conffiles" "$(diff <(echo "$etc_files") <(echo "$conffiles"))"
fi
init_script=$work/root/etc/init.d/quorlen-guard
if out=$(sh -n "$init_script" 2>&1) &&
  grep -qx 'DAEMON=/usr/libexec/quorlen-safe/quorlen-guard' "$init_script"; then
  pass "the init script parses with sh -n and starts the packaged guard"
else
  fail "the init script parses with sh -n and starts the packaged guard" "$out"
fi
bad=()
for script in postinst prerm postrm; do
  f=$work/control/$script
  if [[ ! -f $f ]]; then
    bad+=("$script: absent")
  elif [[ ! -x $f ]]; then
    bad+=("$script: not executable")
  elif ! out=$(sh -n "$f" 2>&1); then
    bad+=("$script: $out")
  fi
done
if ((${#bad[@]} == 0)); then
  pass "postinst, prerm and postrm are present, executable and parse with sh -n"
else
  fail "postinst, prerm and postrm are present, executable and parse with sh -n" \
    "$(printf '%s\n' "${bad[@]}")"
fi

# The units as systemd reads them, in a root holding the package's files (so ExecStart must
# name the packaged guard) and the targets they refer to. verify prints nothing when both
# are sound; security fails above the exposure the guard's sandbox has been held to.
units=/lib/systemd/system
verify_root=$work/verify-root
cp -a "$work/root" "$verify_root"
cp -a "$units"/*.target "$verify_root$units/" 2>/dev/null
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze verify" "systemd-analyze is missing: apt-get install systemd"
else
  if out=$(systemd-analyze verify --man=no --root="$verify_root" \
    "$units/quorlen-guard.socket" "$units/quorlen-guard.service" 2>&1) && [[ -z $out ]]; then
    pass "systemd-analyze verify: the guard's socket and service"
  else
    fail "systemd-analyze verify: the guard's socket and service" "$out"
  fi
  # 1.0 is a service with every sandbox option; the guard runs as root with CAP_SYS_PTRACE,
  # the real /dev and read-only homes (see the service), and stays at 2.0 or below.
  out=$(systemd-analyze security --offline=yes --threshold=20 --root="$verify_root" \
    "$units/quorlen-guard.service" 2>&1)
  rc=$?
  score=$(grep -o 'Overall exposure level for [^:]*: [0-9.]*' <<<"$out" | awk '{print $NF}')
  if ((rc == 0)) && [[ -n $score ]]; then
    pass "systemd-analyze security: exposure $score (at most 2.0)"
  else
    fail "systemd-analyze security: exposure ${score:-unknown} (at most 2.0)" \
      "$(grep -v '^✓' <<<"$out")"
  fi
fi

# ---- Desktop entry, metainfo, icon, man page ----------------------------------------------
desktop=$work/root/usr/share/applications/com.quorlen.safe.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && ! grep -qE ': (error|warning):' <<<"$out"; then
  pass "desktop-file-validate"
  # Hints are advice, shown but not failures.
  [[ -n $out ]] && sed 's/^/     /' <<<"$out"
else
  fail "desktop-file-validate" "$out"
fi

if out=$(appstreamcli validate --pedantic --no-net --no-color \
  "$work/root/usr/share/metainfo/com.quorlen.safe.metainfo.xml" 2>&1); then
  pass "appstreamcli validate --pedantic"
else
  fail "appstreamcli validate --pedantic" "$out"
fi
# The installed tree as a software centre reads it: the metainfo, its desktop entry and icon.
if out=$(appstreamcli validate-tree --pedantic --no-net --no-color "$work/root" 2>&1); then
  pass "appstreamcli validate-tree --pedantic"
else
  fail "appstreamcli validate-tree --pedantic" "$out"
fi

icon=$work/root/usr/share/icons/hicolor/scalable/apps/com.quorlen.safe.svg
if out=$(rsvg-convert -w 64 -h 64 "$icon" -o "$work/icon.png" 2>&1) && [[ -s $work/icon.png ]]; then
  pass "icon renders"
else
  fail "icon renders" "$out"
fi

page=$work/root/usr/share/man/man1/quorlen-safe.1.gz
if out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) && [[ -z $out ]]; then
  pass "man page renders without warnings"
else
  fail "man page renders without warnings" "$out"
fi
# The page documents both probes' exact lines and every exit status, and the guard's files
# for both installs and both kinds of init.
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
absent=()
for want in '{"available":true}' '{"available":false}' '{"signed":true}' '{"signed":false}' \
  'com.quorlen.safe.v1' '64 ' '70 ' /run/quorlen-safe/guard.socket /var/lib/quorlen-safe \
  /usr/local/libexec/quorlen-safe/quorlen-guard /etc/init.d/quorlen-guard \
  /lib/systemd/system/quorlen-guard.socket /var/log/quorlen-guard.log; do
  grep -qF -- "$want" <<<"$rendered" || absent+=("$want")
done
if ((${#absent[@]} == 0)); then
  pass "man page names both probes' lines, the store, the exit statuses and the guard's files"
else
  fail "man page names both probes' lines, the store, the exit statuses and the guard's files" \
    "absent: ${absent[*]}"
fi

# ---- lintian --------------------------------------------------------------------------------
lint=(lintian --pedantic --display-info "$deb")
# lintian needs no privileges; as root, it runs as nobody.
if [[ $(id -u) -eq 0 ]]; then
  install -d -o nobody "$work/lintian"
  lint=(runuser -u nobody -- env HOME="$work/lintian" TMPDIR="$work/lintian" "${lint[@]}")
  chmod 755 "$work/out"
  chmod 644 "$deb"
fi
out=$("${lint[@]}" 2>&1)
rc=$?
if ((rc == 0)) && ! grep -qE '^[EW]: ' <<<"$out"; then
  pass "lintian: no errors, no warnings"
else
  fail "lintian: no errors, no warnings" "$out"
fi
other=$(grep -E '^[IPX]: ' <<<"$out")
if [[ -n $other ]]; then
  echo "     lintian remarks:"
  sed 's/^/       /' <<<"$other"
fi

# ---- Installing, removing, purging -----------------------------------------------------------
# As a user installs it, with apt-get: postinst makes the program's group, gives the program
# its setgid mode, registers the guard's init script and makes nothing else; the init script
# runs the guard as the systemd unit would; removal stops it and keeps the group, the mode
# and the guard's state folder (the device key); purge takes them all away and leaves the
# systemd and rc folders, groups and mode overrides as they were before the install.
#
# This runs as root in a private mount namespace, on an overlay of this machine's root whose
# changes stay in memory: the machine's own dpkg database, groups and folders never see the
# package, a real install of it (or the end-to-end tier's) is left alone, and everything is
# gone when the checks end. /run there is empty, so the maintainer scripts behave as on a
# machine whose init is not systemd, seen from a chroot (no runlevel: invoke-rc.d starts
# nothing). Packages the .deb depends on and this machine lacks are fetched into the overlay.
install_checks() {
  set -uo pipefail
  local deb=$1 scratch=$2
  local root=$scratch/root log=$scratch/apt.log
  local program=/usr/bin/quorlen-safe guard=/usr/libexec/quorlen-safe/quorlen-guard
  local group=quorlen-safe state=/var/lib/quorlen-safe
  local pidfile=/run/quorlen-guard.pid socket=/run/quorlen-safe/guard.socket
  local guard_log=/var/log/quorlen-guard.log
  local failed=0 failures=0 problems=() before after pid
  mount -t tmpfs -o mode=755 tmpfs "$scratch" &&
    mkdir "$scratch/upper" "$scratch/work" "$root" &&
    mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" &&
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
    mount -t tmpfs -o mode=755 tmpfs "$root/run" && mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" ||
    return 100
  install -m 644 "$deb" "$root/tmp/"
  deb=/tmp/$(basename "$deb")

  inroot() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  apt_run() { inroot apt-get -y -qq --no-install-recommends "$@" >>"$log" 2>&1; }
  package_status() {
    local status
    status=$(inroot dpkg-query -W -f='${db:Status-Status}' quorlen-safe 2>/dev/null)
    echo "${status:-not-installed}"
  }
  yes_no() { if inroot "$@" >/dev/null 2>&1; then echo yes; else echo no; fi; }
  # What the package may change outside its own files. Folders are left out: deb-systemd-helper
  # may leave an empty *.wants folder behind, as it does for every package's units.
  machine_state() {
    inroot find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
      /var/lib/systemd/deb-systemd-helper-masked /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d \
      /etc/rc4.d /etc/rc5.d /etc/rc6.d /etc/rcS.d "$state" "$guard_log" ! -type d \
      -printf '%p -> %l\n' 2>/dev/null | LC_ALL=C sort
    inroot getent group "$group"
    inroot dpkg-statoverride --list
  }
  # The guards running in the overlay: every process of its root whose program is the guard.
  guards() {
    local dir exe
    for dir in /proc/[0-9]*; do
      [[ $(readlink "$dir/root" 2>/dev/null) == "$root" ]] || continue
      exe=$(readlink "$dir/exe" 2>/dev/null)
      # " (deleted)" once the package is removed or replaced.
      [[ ${exe% (deleted)} == "$root$guard" ]] && echo "${dir#/proc/}"
    done
  }
  # Whatever still runs in the overlay's root when the checks end.
  stop_leftovers() {
    local dir pid pids=()
    for dir in /proc/[0-9]*; do
      [[ $(readlink "$dir/root" 2>/dev/null) == "$root" ]] && pids+=("${dir#/proc/}")
    done
    ((${#pids[@]})) || return 0
    for pid in "${pids[@]}"; do
      problems+=("left running in the overlay: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)")
    done
    kill "${pids[@]}" 2>/dev/null
    sleep 1
    kill -9 "${pids[@]}" 2>/dev/null
  }
  # The unit's Limit* lines as /proc/PID/limits shows them: "row: soft hard".
  unit_limits() {
    local -A rows=([CORE]="Max core file size" [MEMLOCK]="Max locked memory"
      [NOFILE]="Max open files" [AS]="Max address space" [STACK]="Max stack size"
      [DATA]="Max data size" [FSIZE]="Max file size" [NPROC]="Max processes"
      [RSS]="Max resident set" [LOCKS]="Max file locks" [SIGPENDING]="Max pending signals"
      [MSGQUEUE]="Max msgqueue size")
    local name value
    while IFS='=' read -r name value; do
      name=${name#Limit}
      echo "${rows[$name]:-Limit$name}: $(limit_value "${value%%:*}") $(limit_value "${value#*:}")"
    done < <(grep '^Limit' "$root/lib/systemd/system/quorlen-guard.service")
  }
  limit_value() {
    case $1 in
      infinity) echo unlimited ;;
      *K) echo $((${1%K} * 1024)) ;;
      *M) echo $((${1%M} * 1024 * 1024)) ;;
      *G) echo $((${1%G} * 1024 * 1024 * 1024)) ;;
      *) echo "$1" ;;
    esac
  }
  # The same rows of the running guard's limits.
  running_limits() {
    local row
    while IFS=: read -r row _; do
      sed -n "s/^\($row\)  *\([^ ]*\)  *\([^ ]*\).*/\1: \2 \3/p" "/proc/$1/limits"
    done < <(unit_limits)
  }
  expect() { [[ $2 == "$3" ]] || problems+=("$1: $2 (expected $3)"); }
  # Passes or fails the step named $1 with the problems gathered since the last step.
  step() {
    if ((${#problems[@]} == 0)); then
      pass "$1"
    else
      fail "$1" "$(printf '%s\n' "${problems[@]}")"
      failed=$((failed + 1))
    fi
    problems=()
  }
  apt_failed() { problems+=("apt-get $1 failed:" "$(tail -n 20 "$log")"); }

  # A clean start: whatever an install on this machine left, gone from the overlay only.
  [[ $(package_status) == not-installed ]] || inroot dpkg --purge quorlen-safe >/dev/null 2>&1
  inroot dpkg-statoverride --remove "$program" >/dev/null 2>&1
  inroot groupdel "$group" >/dev/null 2>&1
  rm -rf "${root:?}$state" "${root:?}$guard_log"
  # Services may start and stop as on a running machine (this one may forbid it, as
  # containers do): invoke-rc.d then does in the maintainer scripts what it does at runlevel 2.
  printf '#!/bin/sh\nexit 0\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  # Fresh package lists only when a dependency has to be fetched.
  if inroot apt-get -s install --no-install-recommends "$deb" 2>/dev/null |
    awk '$1 == "Inst" && $2 != "quorlen-safe" {other = 1} END {exit !other}'; then
    inroot apt-get update -qq >/dev/null 2>&1
  fi
  before=$(machine_state)

  if apt_run install "$deb"; then
    expect "program" "$(inroot stat -c '%a %U:%G' "$program")" "2755 root:$group"
    expect "guard" "$(inroot stat -c '%a %U:%G' "$guard")" "755 root:root"
    expect "mode override" "$(inroot dpkg-statoverride --list "$program")" "root $group 2755 $program"
    expect "$group is a system group" \
      "$(inroot getent group "$group" | awk -F: '{print ($3 < 1000 ? "yes" : "no")}')" yes
    expect "init script links" \
      "$(cd "$root/etc" && for link in rc?.d/[SK][0-9][0-9]quorlen-guard; do
        [[ -L $link ]] && echo "${link%%[0-9][0-9]quorlen-guard}"
      done | paste -sd' ')" \
      "rc0.d/K rc1.d/K rc2.d/S rc3.d/S rc4.d/S rc5.d/S rc6.d/K"
    # Whether the setgid program still passes its self-check is for packaging/debootstrap-check:
    # on an overlay, /proc/self/maps names the files' real devices, which stat does not, and
    # the self-check rightly refuses.
  else
    apt_failed install
  fi
  # postinst started the guard through its init script, as the systemd unit runs it.
  pid=$(cat "$root$pidfile" 2>/dev/null)
  expect "guards running" "$(guards | paste -sd' ')" "${pid:-no pid file}"
  if [[ -n $pid && -d /proc/$pid ]]; then
    expect "limits" "$(running_limits "$pid")" "$(unit_limits)"
    # CAP_SYS_PTRACE only. CAP_CHOWN, which gave the socket to the program's group, is gone
    # from the permitted and effective sets once the socket is made; it stays in the bounding
    # set (shrinking that takes CAP_SETPCAP), from which no new privileges can bring it back.
    expect "capabilities" "$(grep -E '^Cap(Prm|Eff|Bnd|Amb)' "/proc/$pid/status" | paste -sd' ')" \
      "$(printf 'Cap%s:\t%s ' Prm 0000000000080000 Eff 0000000000080000 Bnd 0000000000080001 \
        Amb 0000000000000000 | sed 's/ $//')"
    expect "no new privileges" "$(awk '$1 == "NoNewPrivs:" {print $2}' "/proc/$pid/status")" 1
    expect "umask" "$(awk '$1 == "Umask:" {print $2}' "/proc/$pid/status")" 0077
    # Field 7 of stat: no controlling terminal, so no output or input can stop it.
    expect "controlling terminal" "$(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $5}')" 0
    expect "environment" "$(tr '\0' ' ' <"/proc/$pid/environ")" \
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "
  fi
  expect "status" "$(yes_no service quorlen-guard status)" yes
  expect "socket" "$(inroot stat -c '%a %U:%G %F' "${socket%/*}" "$socket" | paste -sd' ')" \
    "755 root:root directory 660 root:quorlen-safe socket"
  expect "state" "$(inroot find "$state" -printf '%m %u:%g\n' | sort -u | paste -sd' ')" \
    "600 root:root 700 root:root"
  expect "log" "$(inroot stat -c '%a %U:%G' "$guard_log")" "640 root:adm"
  grep -q "quorlen-guard: starting $guard" "$root$guard_log" &&
    grep -q "serving at $socket" "$root$guard_log" ||
    problems+=("the log does not say it started and serves:" "$(tail -n 5 "$root$guard_log")")
  step "apt-get install: $program is root:$group 2755; the guard runs from its init script, detached, with the unit's limits and capabilities, and logs to $guard_log"

  inroot service quorlen-guard stop >/dev/null 2>&1 || problems+=("service quorlen-guard stop failed")
  expect "guards running" "$(guards | wc -l)" 0
  expect "socket left" "$(yes_no test -e "$socket")" no
  expect "pid file left" "$(yes_no test -e "$pidfile")" no
  inroot service quorlen-guard status >/dev/null 2>&1
  expect "status exit code" "$?" 3
  inroot service quorlen-guard start >/dev/null 2>&1 || problems+=("service quorlen-guard start failed")
  pid=$(cat "$root$pidfile" 2>/dev/null)
  inroot service quorlen-guard start >/dev/null 2>&1 || problems+=("a second start failed")
  expect "guards after two starts" "$(guards | paste -sd' ')" "${pid:-no pid file}"
  expect "socket after two starts" "$(inroot stat -c %F "$socket" 2>&1)" socket
  step "service quorlen-guard stop and start: the guard and its socket go and come back, once"

  apt_run install --reinstall "$deb" || apt_failed "install --reinstall"
  local restarted
  restarted=$(cat "$root$pidfile" 2>/dev/null)
  expect "guards running" "$(guards | paste -sd' ')" "${restarted:-no pid file}"
  [[ $restarted != "$pid" ]] || problems+=("the guard of before the upgrade still runs")
  step "apt-get install --reinstall: postinst restarts the guard"

  # The guard's state folder as the guard left it, marked to see it kept.
  inroot touch "$state/left-by-the-packaging-tier"
  apt_run remove quorlen-safe || apt_failed remove
  expect "guards running" "$(guards | wc -l)" 0
  expect "program left" "$(yes_no test -e "$program")" no
  expect "group kept" "$(yes_no getent group "$group")" yes
  expect "mode override kept" "$(inroot dpkg-statoverride --list "$program")" "root $group 2755 $program"
  expect "state kept" "$(yes_no test -e "$state/left-by-the-packaging-tier")" yes
  expect "init script kept" "$(yes_no test -x /etc/init.d/quorlen-guard)" yes
  inroot service quorlen-guard start >/dev/null 2>&1 || problems+=("start without the guard fails")
  expect "guards started without the guard" "$(guards | wc -l)" 0
  inroot service quorlen-guard status >/dev/null 2>&1
  expect "status exit code without the guard" "$?" 3
  step "apt-get remove: stops the guard, keeps the group, the mode override, the guard's state and init script"

  apt_run install "$deb" || apt_failed install
  expect "program" "$(inroot stat -c '%a %U:%G' "$program")" "2755 root:$group"
  expect "guards running" "$(guards | wc -l)" 1
  step "apt-get install again: $program is root:$group 2755 again, the guard runs"

  apt_run purge quorlen-safe || apt_failed purge
  expect "package" "$(package_status)" not-installed
  expect "guards running" "$(guards | wc -l)" 0
  expect "group left" "$(yes_no getent group "$group")" no
  expect "mode override left" "$(yes_no dpkg-statoverride --list "$program")" no
  expect "state left" "$(yes_no test -e "$state")" no
  expect "init script left" "$(yes_no test -e /etc/init.d/quorlen-guard)" no
  rm -f "$root/usr/sbin/policy-rc.d"
  after=$(machine_state)
  [[ $after == "$before" ]] ||
    problems+=("changed by install and purge:" "$(diff <(echo "$before") <(echo "$after"))")
  stop_leftovers
  step "apt-get purge: the guard stops; the group, the mode override, the guard's state, init script links and log are gone, the rest as before"
  return "$failed"
}

if [[ $(id -u) -ne 0 ]]; then
  echo "skip installing, removing and purging: not root"
else
  mkdir "$work/overlay"
  export -f install_checks pass fail
  unshare --mount --propagation private bash -c 'install_checks "$@"' _ "$deb" "$work/overlay"
  rc=$?
  if ((rc == 100)); then
    fail "an overlay of / to install into (unshare, overlayfs)"
  else
    failures=$((failures + rc))
  fi
fi

echo
if ((failures)); then
  echo "packaging: $failures check(s) failed"
  exit 1
fi
echo "packaging: all checks passed"
