#!/usr/bin/env bash
# The style check: clang-format over every C and C++ file of the tree (no change allowed),
# then clang-tidy with the tree's .clang-tidy over every file the build compiles.
#   tests/support/check-style.sh BUILD_DIR [FILE_PATTERN]
# FILE_PATTERN (an extended regular expression on paths from the tree's root) narrows both.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: check-style.sh BUILD_DIR [FILE_PATTERN]}" && pwd)
pattern=${2:-.}
cd "$top"

if [[ -d .git ]]; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' | grep -E -- "$pattern" || true)
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' \
    -o -name '*.h' \) -print | sed 's|^\./||' | grep -E -- "$pattern" || true)
fi
((${#files[@]})) || { echo "check-style: no file matches $pattern" >&2; exit 2; }

failed=0
echo "== clang-format (${#files[@]} files)"
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-style: run clang-format -i on the files above" >&2
  failed=1
fi

[[ -f $build/compile_commands.json ]] || { echo "missing $build/compile_commands.json" >&2; exit 2; }
echo "== clang-tidy"
# Files the build compiles from the tree's own folders (a build folder inside the tree holds
# generated sources, which are not ours).
ours="^$top/(?=(app|platform|store|clipboard|ui|guard|tests|bench)/)(?=.*($pattern))"
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$ours" >"$build/clang-tidy.log" 2>&1 ||
  grep -qE '(warning|error): ' "$build/clang-tidy.log"; then
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E -A3 '(warning|error): ' >&2
  failed=1
fi
((failed == 0)) && echo "style: clean"
exit $failed
