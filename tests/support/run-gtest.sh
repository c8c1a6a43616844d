#!/usr/bin/env bash
# Runs a GoogleTest program with the tier filter QUORLEN_TEST_FILTER (see tier_filter in
# processes.sh); ctest runs the unit tier this way.
#   tests/support/run-gtest.sh PROGRAM
set -euo pipefail
# shellcheck source=processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
exec "${1:?usage: run-gtest.sh PROGRAM}" --gtest_filter="$(gtest_pattern "$(tier_filter)")"
