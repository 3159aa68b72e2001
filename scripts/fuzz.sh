#!/usr/bin/env bash
# Builds the fuzz targets in the clang preset (only they and what they link) and runs each
# over its corpus for a short while.
#   scripts/fuzz.sh [SECONDS]    SECONDS per target (default 10)
# New inputs a run finds go to a scratch folder, never into the corpora in the tree; a crash
# leaves its input in that folder, which is then kept and named.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/setup.sh
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi
cmake --preset clang >/dev/null
cmake --build --preset clang-fuzzers

# name, corpus, libFuzzer options
targets=(
  "edid_fuzzer tests/fuzz/corpus/edid -max_len=1024"
  "rom_image_fuzzer tests/fuzz/corpus/rom_image -max_len=262144"
  "encoder_fuzzer tests/fuzz/jpeg/corpus"
  "control_code_fuzzer tests/fuzz/corpus/control_code -max_len=12000"
  "child_urb_fuzzer tests/fuzz/corpus/child_urb -max_len=70000"
)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-fuzz.XXXXXX")
status=0
for t in "${targets[@]}"; do
  read -r name corpus options <<<"$t"
  mkdir -p "$scratch/$name/new"
  echo "fuzz: $name over $corpus for ${seconds}s"
  if ! (cd "$scratch/$name" &&
        "$OLDPWD/build/clang/bin/$name" -max_total_time="$seconds" -print_final_stats=1 \
          $options new "$OLDPWD/$corpus" >log 2>&1); then
    echo "fuzz: $name failed; its log and inputs are in $scratch/$name" >&2
    tail -n 40 "$scratch/$name/log" >&2
    status=1
    continue
  fi
  # Coverage with the corpus loaded and at the end of the run.
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$scratch/$name/log" | sed "s/^/fuzz: $name: /" || true
done
[ "$status" -ne 0 ] || rm -rf "$scratch"
exit "$status"
