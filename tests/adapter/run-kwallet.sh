#!/usr/bin/env bash
# Adapter tier for the store on KWallet: runs adapter_keychain_test against a real kwalletd5
# (5.103, its Secret Service API) on a private session bus and a private Xvfb, each run in a
# temporary HOME of its own. kwalletd5 asks its questions in dialogs; a stand-in owner answers
# them with key presses, as a person at the keyboard would.
#   1. A small fixture wallet, made at setup through KWallet's own D-Bus API as any KWallet
#      application makes one: list, add, copy (read) and delete; 1000 reads, each in an
#      encrypted session of its own; then a stopped kwalletd5.
#   2. No wallet yet: an add asks for the default collection through the provider's prompt
#      (KWallet's new-wallet dialog); cancelled, then answered 4 s late.
#   3. The same with gnome-keyring that has no keyring at all, its prompt answered in gcr's
#      own prompter: this is the tier with a display and an owner at the keyboard.
#   4. KeePassXC 2.7.4 with its Secret Service on: recognised as a provider that keeps
#      deleted items (its Recycle Bin), where KWallet (step 1) is not.
# Everything started here is stopped by its process id on exit.
#   tests/adapter/run-kwallet.sh BUILD_DIR [FILTER]
# FILTER (see tier_filter in processes.sh) replaces the cases of step 1 and leaves step 4 out;
# steps 2 and 3 then run only when it names NoDefaultCollection.
#
# Cases of the keyring tier left out here, and why:
# - ListingShowsOnlyTheProgramsKeysAmongOddItems plants an item with an empty label, which
#   KWallet refuses ("Item label is invalid").
# - StoresOnlySealedBytesAndReadsThemBackThroughTheGuard reads the stored bytes back with
#   `secret-tool lookup`, which prints only text: KWallet keeps the item's content type
#   (application/octet-stream), so secret-tool declines. SecretCrossesTheBusOnlyEncrypted
#   reads a key back through the guard here instead.
# - EveryReadAsksTheGuardWhateverTheItemSays plants framed bytes with NULs through
#   secret-tool, as text: KWallet keeps a text secret as a password string, so those bytes
#   do not come back as written.
# - LockedCollection* and *PromptIsWaitedFor* use gnome-keyring's login collection and its
#   prompter's private interface.
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
build=$(cd "${1:?usage: run-kwallet.sh BUILD_DIR [FILTER]}" && pwd)
test_bin=$build/tests/adapter_keychain_test
[[ -x $test_bin ]] || { echo "missing $test_bin: build first" >&2; exit 2; }
prompter=/usr/libexec/gcr-prompter
for tool in Xvfb xauth xdpyinfo xdotool kwalletd5 gnome-keyring-daemon "$prompter" keepassxc \
  gdbus secret-tool dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tests/support/deps.sh)" >&2; exit 2; }
done
# Without the ossl plugin kwalletd5 refuses every encrypted session, so nothing is stored.
[[ -e /usr/lib/x86_64-linux-gnu/qca-qt5/crypto/libqca-ossl.so ]] ||
  { echo "missing libqca-qt5-2-plugins (tests/support/deps.sh)" >&2; exit 2; }

stored_cases='KeychainTest.StoresKeysThatTheListingReturnsWithTheirAttributes'
stored_cases+=':KeychainTest.AnswersBadParameterToQueriesOfOtherShapes'
stored_cases+=':KeychainTest.SecretCrossesTheBusOnlyEncrypted'
stored_cases+=':KeychainTest.RemovesAKeyOnlyWithAGrantedContext'
filter=$(tier_filter "${2:-}")
no_wallet_steps=1
[[ -n $filter && $filter != *NoDefaultCollection* ]] && no_wallet_steps=0

start_scratch kwallet

start_xvfb "$work" || exit 1
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE XDG_DATA_HOME XDG_CONFIG_HOME \
  XDG_CACHE_HOME || true

failed=0
run_tests() {
  echo "== $1"
  shift
  "$@" || failed=1
}

# A fresh user: its own HOME and runtime folder, and a session bus of its own.
fresh_session() {
  export HOME=$work/$1/home XDG_RUNTIME_DIR=$work/$1/run
  mkdir -p "$HOME/.config" && mkdir -m 700 "$XDG_RUNTIME_DIR"
  start_session_bus "$work/$1/bus.socket"
}

# kwalletd5 with its Secret Service API on (the default in 5.103, written here as Plasma's
# settings page writes it) and nothing else configured: no wallet until one is made.
start_kwalletd() {
  printf '[org.freedesktop.secrets]\napiEnabled=true\n' >"$HOME/.config/kwalletrc"
  kwalletd5 >"$HOME/../kwalletd.log" 2>&1 &
  kwalletd=$!
  pids+=("$kwalletd")
  wait_for session_name_owned org.freedesktop.secrets
}

# Whether the service's default alias names the collection $1.
default_collection_is() {
  [[ $(gdbus call --session --dest org.freedesktop.secrets --object-path \
    /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default) == \
    "(objectpath '$1',)" ]]
}

# gcr's prompter, the one gnome-keyring asks through; it quits when idle a while, so each
# case that needs it starts it unless it still runs.
start_prompter() {
  session_name_owned org.gnome.keyring.SystemPrompter && return 0
  "$prompter" >>"$work/no-keyring/prompter.log" 2>&1 &
  pids+=($!)
  wait_for session_name_owned org.gnome.keyring.SystemPrompter
}

# ---- The stand-in owner --------------------------------------------------------------------

# The visible windows of the X class $1, one id a line.
shown() { xdotool search --onlyvisible --class "$1" 2>/dev/null; }
# Waits for a visible window of class $1 other than those in $2; prints its id.
wait_for_window() {
  local id
  for _ in $(seq 1 100); do
    id=$(shown "$1" | grep -vxF -e "${2:-none}" | head -n 1 || true)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "no $1 dialog appeared" >&2
  return 1
}

# KWallet's new-wallet dialog, after $1 seconds of thought: "Classic, blowfish encrypted file"
# (the focus starts on Next: Tab to the choices, Up to Classic, Space, Return finishes), then
# the new wallet's password twice.
kwallet_answer_new_wallet() {
  local wizard password
  wizard=$(wait_for_window kwalletd5) || return 1
  sleep "$1"
  xdotool windowfocus --sync "$wizard" key Tab Tab Tab Up space Return
  password=$(wait_for_window kwalletd5 "$wizard") || return 1
  xdotool windowfocus --sync "$password" type --delay 10 'quorlen-wallet-pass'
  xdotool key Tab type --delay 10 'quorlen-wallet-pass'
  xdotool key Return
}
kwallet_cancel_new_wallet() {
  local wizard
  wizard=$(wait_for_window kwalletd5) || return 1
  sleep 0.5
  xdotool windowfocus --sync "$wizard" key Escape
}
# gcr's prompter asking for the new keyring's password, answered after $1 seconds.
gcr_answer_new_keyring() {
  local prompt
  prompt=$(wait_for_window gcr-prompter) || return 1
  sleep "$1"
  xdotool windowfocus --sync "$prompt" type --delay 10 'quorlen-keyring-pass'
  xdotool key Tab type --delay 10 'quorlen-keyring-pass'
  xdotool key Return
}
gcr_cancel_new_keyring() {
  local prompt
  prompt=$(wait_for_window gcr-prompter) || return 1
  sleep 0.5
  xdotool windowfocus --sync "$prompt" key Escape
}

# Runs the test command while the owner function in $1 (with its arguments) answers; fails
# when either fails.
with_owner() {
  local owner=$1 rc=0
  shift
  local -a answer=("$owner")
  while [[ $1 != -- ]]; do answer+=("$1"); shift; done
  shift
  "${answer[@]}" &
  local answering=$!
  "$@" || rc=1
  if ! wait "$answering"; then
    echo "the stand-in owner could not answer ($owner)" >&2
    rc=1
  fi
  return "$rc"
}

# ---- 1. A small fixture wallet ---------------------------------------------------------------
fresh_session fixture
start_kwalletd
# Made as a KWallet application makes its wallet: kwalletd5 asks for the new wallet's kind and
# password, the owner answers, and the wallet stays open (KWallet's default "Leave Open").
gdbus call --session --timeout 30 --dest org.kde.kwalletd5 --object-path /modules/kwalletd5 \
  --method org.kde.KWallet.open kdewallet 0 quorlen-fixture >"$work/fixture/open.out" 2>&1 &
opening=$!
kwallet_answer_new_wallet 0.2 || true
if ! wait "$opening"; then
  echo "FAILED: the fixture wallet was not made" >&2
  cat "$work/fixture/open.out" >&2
  exit 1
fi
wait_for default_collection_is /org/freedesktop/secrets/collection/kdewallet

run_tests "KWallet: list, add, copy, delete" "$test_bin" --gtest_filter="${filter:+$(gtest_pattern "$filter")}${filter:-$stored_cases}"
if [[ -z $filter ]]; then
  run_tests "KWallet: 1000 reads, each in a session of its own" \
    env QUORLEN_SESSION_ROUNDS=1000 "$test_bin" --gtest_filter='*EverySessionKey*'
  run_tests "KWallet: a stopped provider" \
    env QUORLEN_STOPPED_PROVIDER_PID="$kwalletd" "$test_bin" --gtest_filter='*Stopped*'
  kill -CONT "$kwalletd"
  run_tests "KWallet: deleted items are not kept" \
    env QUORLEN_PROVIDER_KEEPS_REMOVED=no "$test_bin" --gtest_filter='*KeepsRemovedItems*'
fi

if ((no_wallet_steps)); then
  dismissed=(env QUORLEN_NO_DEFAULT_COLLECTION=dismiss "$test_bin"
    --gtest_filter='*NoDefaultCollectionDismissed*')
  created=(env QUORLEN_NO_DEFAULT_COLLECTION=create "$test_bin"
    --gtest_filter='*NoDefaultCollectionCreates*')

  # ---- 2. KWallet before its first wallet -------------------------------------------------
  fresh_session no-wallet
  start_kwalletd
  run_tests "KWallet without a wallet: the owner cancels the new wallet" \
    with_owner kwallet_cancel_new_wallet -- "${dismissed[@]}"
  run_tests "KWallet without a wallet: the owner makes it, 4 s later" \
    with_owner kwallet_answer_new_wallet 4 -- "${created[@]}"

  # ---- 3. gnome-keyring without any keyring -----------------------------------------------
  fresh_session no-keyring
  gnome-keyring-daemon --foreground --components=secrets >"$work/no-keyring/keyring.log" 2>&1 &
  pids+=($!)
  wait_for session_name_owned org.freedesktop.secrets
  start_prompter
  run_tests "gnome-keyring without a keyring: the owner cancels the new keyring" \
    with_owner gcr_cancel_new_keyring -- "${dismissed[@]}"
  start_prompter
  run_tests "gnome-keyring without a keyring: the owner makes it, 4 s later" \
    with_owner gcr_answer_new_keyring 4 -- "${created[@]}"
fi

if [[ -z $filter ]]; then
  # ---- 4. KeePassXC -----------------------------------------------------------------------
  # Its Secret Service on, as its settings page turns it on; no database is needed to tell
  # who it is.
  fresh_session keepassxc
  mkdir -p "$HOME/.config/keepassxc"
  printf '[FdoSecrets]\nEnabled=true\n' >"$HOME/.config/keepassxc/keepassxc.ini"
  keepassxc >"$work/keepassxc/keepassxc.log" 2>&1 &
  pids+=($!)
  wait_for session_name_owned org.freedesktop.secrets
  run_tests "KeePassXC: recognised as keeping deleted items" \
    env QUORLEN_PROVIDER_KEEPS_REMOVED=yes "$test_bin" --gtest_filter='*KeepsRemovedItems*'
fi

exit $failed
