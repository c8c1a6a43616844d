#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libglib2.0-dev libicu-dev
  libgtest-dev googletest libpolkit-agent-1-dev libpolkit-gobject-1-dev libsecret-1-dev
  libgcrypt20-dev libtss2-dev libxcb1-dev libxcb-res0-dev
  clang libclang-rt-14-dev  # sanitizer and fuzzing builds
  clang-format clang-tidy  # the style check
  # services the tests start (swtpm: the software TPM of the TPM tier)
  swtpm dbus-daemon dbus-bin libglib2.0-bin polkitd gnome-keyring libsecret-tools xvfb xauth at-spi2-core
  # the KWallet tier: kwalletd5, the QCA plugin its encrypted sessions need, gcr's prompter
  # (gnome-keyring asks through it for a new keyring's password), and KeePassXC
  libkf5wallet-bin libqca-qt5-2-plugins gcr keepassxc
  # clients the tests drive the program with; clipboard managers that keep a history
  xclip xdotool x11-utils parcellite copyq clipman xfce4-clipman diodon python3 python3-pyatspi python3-dbus
  python3-gi python3-xlib imagemagick
  # programs the owner pastes into (the paste tier)
  xterm chromium firefox-esr gir1.2-gtk-3.0
  # the desktop sessions of the end-to-end tier: a window manager, two real polkit agents,
  # and polkit's agent API for asking whether that agent is registered
  openbox mate-polkit lxqt-policykit gir1.2-polkit-1.0
  # the Wayland test bed
  mutter xwayland wl-clipboard qt6-wayland sway kwin-wayland wtype
  # the package and its checks
  file dpkg-dev desktop-file-utils appstream lintian librsvg2-bin man-db systemd
  # the trace and memory-image checks (tests/e2e/privileged.py), and the attacks
  # (tests/e2e/test_attacks.py): a fake Secret Service's session encryption, and the GTK
  # platform theme that libqt6gui6 recommends
  strace gdb python3-cryptography qt6-gtk-platformtheme
  # for the benchmarks
  hyperfine
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
