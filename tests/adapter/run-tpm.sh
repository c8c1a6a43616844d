#!/usr/bin/env bash
# Adapter tier for the device key held by a TPM, as root: software TPMs (swtpm) on private
# sockets stand in for the machine's TPM, and guards of BUILD_DIR on private sockets and
# state folders reach them through the swtpm TCTI; tpm_test.py starts both, case by case,
# in the setting that tests/support/guard-tier.sh makes (the setgid caller, polkitd, the
# scripted agent), and stops them by process id. A guard that does not end cleanly on
# SIGTERM, or whose log holds a sanitizer report, fails its case.
#   tests/adapter/run-tpm.sh BUILD_DIR [FILTER]     (FILTER: see tier_filter in processes.sh)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../support/guard-tier.sh
source "$here/../support/guard-tier.sh"
build=$(cd "${1:?usage: run-tpm.sh BUILD_DIR [FILTER]}" && pwd)
filter=$(tier_filter "${2:-}")
command -v swtpm >/dev/null || { echo "run-tpm.sh: swtpm is not installed" >&2; exit 2; }
guard_tier_setup tpm "$build"
/usr/bin/python3 "$here/tpm_test.py" ${filter:+-k "*$filter*"}
