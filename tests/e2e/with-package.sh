#!/usr/bin/env bash
# Runs a command with QUORLEN_E2E_PACKAGE naming a Debian package built afresh from BUILD_DIR
# into BUILD_DIR/package (a few seconds): the end-to-end and traces tiers test the package as
# a user installs it, not the build tree.
#   tests/e2e/with-package.sh BUILD_DIR COMMAND...
set -euo pipefail
build=$(cd "${1:?usage: with-package.sh BUILD_DIR COMMAND...}" && pwd)
shift
package_dir=$build/package
rm -rf "$package_dir"
cpack --config "$build/CPackConfig.cmake" -B "$package_dir" >/dev/null
QUORLEN_E2E_PACKAGE=$(ls "$package_dir"/quorlen-safe_*.deb) exec "$@"
