#!/usr/bin/env bash
# Every C and C++ file in the repository follows .clang-format; the run fails on any file that does
# not, showing the first lines clang-format would change. To fix one: clang-format -i <file>.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v clang-format >/dev/null || { echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
bad=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" 2>/dev/null; then
    echo "format: $f does not follow .clang-format:" >&2
    clang-format "$f" | diff -u "$f" - | head -20 >&2 || true
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "format: ${#files[@]} files follow .clang-format"
exit "$bad"
