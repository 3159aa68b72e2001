#!/usr/bin/env bash
# Runs the whole default test suite many times at once on a loaded machine and lists every
# test that failed even once. A test that depends on how fast the machine is shows up here
# long before it trips CI.
#
#   scripts/stress.sh [ROUNDS] [PARALLEL] [REGEX]
#
# ROUNDS rounds (default 20); each round starts PARALLEL copies of the suite side by side
# (default 2; CI's own failures came at 3), each with as many test jobs as there are cores,
# while one busy loop per core competes for the processors. REGEX (ctest -R) keeps only the
# tests it matches, e.g. 'StationRoadTest|SystemRoadTest' to hammer one family. PRESET (an
# environment variable: default, asan, tsan, ...) picks the build, since the sanitizers' builds
# are the slowest and fail first; JOBS caps the build's jobs on a shared machine, and TARGETS
# (a space-separated list) builds only the test programs the run needs. Exits 1 when anything
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
parallel=${2:-2}
regex=${3:-}
preset=${PRESET:-default}
cores=$(nproc)
case "$rounds$parallel" in
  *[!0-9]* | "")
    echo "stress: ROUNDS and PARALLEL are counts" >&2
    exit 2
    ;;
esac
if [ "$parallel" -lt 1 ] || [ "$rounds" -lt 1 ]; then
  echo "stress: ROUNDS and PARALLEL are at least 1" >&2
  exit 2
fi
select=()
[ -n "$regex" ] && select=(-R "$regex")

scripts/setup.sh
cmake --preset "$preset" >/dev/null
build=(cmake --build --preset "$preset")
[ -n "${JOBS:-}" ] && build+=(-j "$JOBS")
if [ -n "${TARGETS:-}" ]; then
  read -r -a targets <<<"$TARGETS"
  build+=(--target "${targets[@]}")
fi
"${build[@]}"

out=$(mktemp -d "${TMPDIR:-/tmp}/vorn-stress.XXXXXX")
load_pids=()
stop_load() { for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_load EXIT
for _ in $(seq "$cores"); do
  ( while :; do :; done ) &
  load_pids+=($!)
done

echo "stress: $rounds rounds of $parallel suites ($preset${regex:+, tests matching $regex})," \
  "$cores jobs each, $cores busy loops; logs in $out"
for r in $(seq "$rounds"); do
  pids=()
  for p in $(seq "$parallel"); do
    ctest --test-dir "build/$preset" -j "$cores" --timeout 600 --output-on-failure \
      ${select[@]+"${select[@]}"} >"$out/round-$r-$p.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  failed=$(grep -hE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*' "$out"/round-"$r"-*.log | wc -l || true)
  ran=$(grep -hE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$out"/round-"$r"-*.log | wc -l || true)
  echo "round $r: $failed of $ran failed"
  if [ "$ran" -eq 0 ]; then
    echo "stress: no test ran${regex:+ (none matches $regex)}; logs in $out" >&2
    exit 2
  fi
done
stop_load

# One line per test that failed, with how often, out of every run it had.
grep -hE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*' "$out"/round-*.log |
  sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*([A-Za-z]+).*/\1 \2/' |
  sort | uniq -c | sort -rn >"$out/failures.txt" || true
if [ -s "$out/failures.txt" ]; then
  echo "stress: tests that failed (count, name, how), out of $((rounds * parallel)) runs each:"
  cat "$out/failures.txt"
  exit 1
fi
echo "stress: no test failed in $((rounds * parallel)) runs of the suite"
