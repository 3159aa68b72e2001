#!/usr/bin/env bash
# Builds a preset (default unless named) and runs every test of it.
# `scripts/test.sh stress [ROUNDS] [PARALLEL]` runs the default suite many times under load.
# The tests run with a temporary folder of their own, which must be empty when they end:
# anything a test leaves behind fails the run and is listed.
# The builds go through ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
if [ "$preset" = stress ]; then
  shift
  exec scripts/stress.sh "$@"
fi
scripts/setup.sh
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-test-$preset.XXXXXX")
status=0
TMPDIR=$tmp ctest --preset "$preset" || status=$?
left=$(find "$tmp" -mindepth 1 -maxdepth 1 | sort)
if [ -n "$left" ]; then
  echo "test: the $preset tests left $(printf '%s\n' "$left" | wc -l) entries in the temporary folder:" >&2
  printf '%s\n' "$left" | sed 's/^/  /' >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$tmp"
exit "$status"
