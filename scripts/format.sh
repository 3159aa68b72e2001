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
format_in_place() {
  printf '%s\0' "$@" | xargs -0 -n 32 -P "$jobs" "$clang_format" -i --style=file
}
# Prints each file whose formatted text differs from what it holds: the files are formatted in
# a scratch copy of the tree (with its .clang-format) and compared there.
differing() {
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-format.XXXXXX")
  printf '%s\0' "$@" | tar -c --null -T - -f - | tar -x -C "$scratch" -f -
  cp .clang-format "$scratch/"
  (cd "$scratch" && format_in_place "$@")
  local f
  for f in "$@"; do cmp -s "$f" "$scratch/$f" || printf '%s\n' "$f"; done
  rm -rf "$scratch"
}
if [ "$mode" = apply ]; then
  # Two passes: clang-format 14 lays out a function-pointer member broken across lines one way
  # on the first pass and settles on another on the second.
  format_in_place "${files[@]}"
  mapfile -t changed < <(differing "${files[@]}")
  [ ${#changed[@]} -eq 0 ] || format_in_place "${changed[@]}"
  exit 0
fi
mapfile -t changed < <(differing "${files[@]}")
if [ ${#changed[@]} -gt 0 ]; then
  echo "format: ${#changed[@]} of ${#files[@]} files differ from .clang-format (run scripts/format.sh):"
  printf '  %s\n' "${changed[@]}"
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
