#!/usr/bin/env bash
# Adapter tier for the window toolkit: runs adapter_qt_window_test on Qt's offscreen
# platform, which needs no display server. FILTER: see tier_filter in processes.sh; options
# go to the test program as they are (for example --gtest_repeat=10).
#   tests/adapter/run-qt.sh BUILD_DIR [FILTER | gtest options]
set -euo pipefail
# shellcheck source=../support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
build=$(cd "${1:?usage: run-qt.sh BUILD_DIR [FILTER | gtest options]}" && pwd)
shift
# A first argument that is not an option, or else QUORLEN_TEST_FILTER, is the tier's filter.
if (($#)) && [[ $1 != -* ]]; then
  set -- "--gtest_filter=$(gtest_pattern "$1")" "${@:2}"
elif ((!$#)) && [[ -n ${QUORLEN_TEST_FILTER:-} ]]; then
  set -- "--gtest_filter=$(gtest_pattern "$QUORLEN_TEST_FILTER")"
fi
test_bin=$build/tests/adapter_qt_window_test
[[ -x $test_bin ]] || { echo "missing $test_bin: build first" >&2; exit 2; }

# Offscreen only: never a real display, and no session services picked up by accident.
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE
# Qt wants a private runtime folder; give it one that goes away afterwards.
runtime=$(mktemp -d /tmp/quorlen-qt.XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime

"$test_bin" "$@"
