#!/usr/bin/env bash
# Formats the project's own C and C++ files (those git tracks; never build/ or corpus data)
# with the .clang-format at the top of the tree.
#   scripts/format.sh          rewrites every file that differs
#   scripts/format.sh --check  changes nothing; lists the files that differ and exits 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
mode=apply
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "format: $clang_format not found" >&2; exit 2; }

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' ':!:*/corpus/*')
[ ${#files[@]} -gt 0 ] || exit 0
jobs=$(nproc)
if [ "$mode" = apply ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$jobs" "$clang_format" -i --style=file
  exit 0
fi
# --dry-run with -Werror exits non-zero on the first file that would change; list them all.
out=$(printf '%s\0' "${files[@]}" |
      xargs -0 -n 32 -P "$jobs" "$clang_format" --dry-run --style=file 2>&1 |
      sed -nE 's/^([^:]+):[0-9]+:[0-9]+: warning: code should be clang-formatted.*/\1/p' |
      sort -u || true)
if [ -n "$out" ]; then
  echo "format: $(printf '%s\n' "$out" | wc -l) of ${#files[@]} files differ from .clang-format" \
       "(run scripts/format.sh):"
  printf '  %s\n' $out
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
