#!/usr/bin/env bash
# The packaging tier: builds the Debian package from BUILD_DIR with CPack and checks it, its
# key guard units and the desktop integration files with Debian's own tools; as root, also
# installs, removes and purges it (see "Installing and purging" below).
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
-rw-r--r-- root/root ./lib/systemd/system/quorlen-guard.service
-rw-r--r-- root/root ./lib/systemd/system/quorlen-guard.socket
-rwxr-xr-x root/root ./usr/bin/quorlen-safe
-rw-r--r-- root/root ./usr/lib/quorlen-safe/libquorlen-window.so
-rwxr-xr-x root/root ./usr/libexec/quorlen-safe/quorlen-guard
-rw-r--r-- root/root ./usr/share/applications/com.quorlen.safe.desktop
-rw-r--r-- root/root ./usr/share/doc/quorlen-safe/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorlen-safe/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.quorlen.safe.svg
-rw-r--r-- root/root ./usr/share/lintian/overrides/quorlen-safe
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

# ---- Maintainer scripts and the key guard's units -----------------------------------------
dpkg-deb -e "$deb" "$work/control"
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
# The page documents both probes' exact lines and every exit status.
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
absent=()
for want in '{"available":true}' '{"available":false}' '{"signed":true}' '{"signed":false}' \
  'com.quorlen.safe.v1' '64 ' '70 '; do
  grep -qF -- "$want" <<<"$rendered" || absent+=("$want")
done
if ((${#absent[@]} == 0)); then
  pass "man page names both probes' lines, the store and the exit statuses"
else
  fail "man page names both probes' lines, the store and the exit statuses" "absent: ${absent[*]}"
fi

# ---- lintian --------------------------------------------------------------------------------
# The package's own overrides (usr/share/lintian/overrides) say why each is there.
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
# its setgid mode and makes nothing else; removal keeps the group, the mode and the guard's
# state folder (the device key); purge takes them all away and leaves the systemd folders,
# groups and mode overrides as they were before the install.
#
# This runs as root in a private mount namespace, on an overlay of this machine's root whose
# changes stay in memory: the machine's own dpkg database, groups and folders never see the
# package, a real install of it (or the end-to-end tier's) is left alone, and everything is
# gone when the checks end. /run there is empty, so postinst behaves as in a chroot, without
# systemd. Packages the .deb depends on and this machine lacks are fetched into the overlay.
install_checks() {
  set -uo pipefail
  local deb=$1 scratch=$2
  local root=$scratch/root log=$scratch/apt.log
  local program=/usr/bin/quorlen-safe guard=/usr/libexec/quorlen-safe/quorlen-guard
  local group=quorlen-safe state=/var/lib/quorlen-safe
  local failed=0 failures=0 problems=() before after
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
      /var/lib/systemd/deb-systemd-helper-masked "$state" ! -type d -printf '%p -> %l\n' \
      2>/dev/null | LC_ALL=C sort
    inroot getent group "$group"
    inroot dpkg-statoverride --list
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
  rm -rf "${root:?}$state"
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
    expect "state folder made" "$(yes_no test -e "$state")" no
    # Whether the setgid program still passes its self-check is for packaging/debootstrap-check:
    # on an overlay, /proc/self/maps names the files' real devices, which stat does not, and
    # the self-check rightly refuses.
  else
    apt_failed install
  fi
  step "apt-get install: $program is root:$group 2755, nothing else is made"

  # The guard's state folder, as a running guard leaves it (with no key in it).
  inroot install -d -m 700 "$state"
  inroot touch "$state/left-by-the-packaging-tier"
  apt_run remove quorlen-safe || apt_failed remove
  expect "program left" "$(yes_no test -e "$program")" no
  expect "group kept" "$(yes_no getent group "$group")" yes
  expect "mode override kept" "$(inroot dpkg-statoverride --list "$program")" "root $group 2755 $program"
  expect "state kept" "$(yes_no test -e "$state/left-by-the-packaging-tier")" yes
  step "apt-get remove: keeps the group, the mode override and the guard's state"

  apt_run install "$deb" || apt_failed install
  expect "program" "$(inroot stat -c '%a %U:%G' "$program")" "2755 root:$group"
  step "apt-get install again: $program is root:$group 2755 again"

  apt_run purge quorlen-safe || apt_failed purge
  expect "package" "$(package_status)" not-installed
  expect "group left" "$(yes_no getent group "$group")" no
  expect "mode override left" "$(yes_no dpkg-statoverride --list "$program")" no
  expect "state left" "$(yes_no test -e "$state")" no
  after=$(machine_state)
  [[ $after == "$before" ]] ||
    problems+=("changed by install and purge:" "$(diff <(echo "$before") <(echo "$after"))")
  step "apt-get purge: the group, the mode override and the guard's state are gone, the rest as before"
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
