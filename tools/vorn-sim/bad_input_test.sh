#!/usr/bin/env bash
# Runs vorn-sim with inputs it cannot use and places it cannot write: each must end with one
# line on the error stream and the exit status expected (1: the run failed, 2: bad options),
# never with an abort or a success.
#   bad_input_test.sh VORN_SIM WORK_DIR
# Each run works in a folder of its own beside WORK_DIR, so copies of the suite run side by
# side (the stress script) do not share files.
set -uo pipefail
sim=$1
mkdir -p "$(dirname "$2")"
work=$(mktemp -d "$2.XXXXXX")
mkdir -p "$work/folder"
echo "not a folder" >"$work/file"
truncate -s 65M "$work/huge.bin"
failures=0

# expect STATUS DESCRIPTION -- ARGS...: runs vorn-sim with ARGS (an environment may precede it
# with `env`), and checks the status, the single error line and that no success was claimed.
expect() {
  local want=$1 what=$2
  shift 3
  local out="$work/out" err="$work/err" status=0
  "$@" >"$out" 2>"$err" || status=$?
  local lines
  lines=$(wc -l <"$err")
  if [ "$status" -ne "$want" ] || [ "$lines" -ne 1 ]; then
    echo "FAIL: $what: exit $status (want $want), $lines error lines (want 1): $*"
    sed 's/^/  err: /' "$err" | head -20
    tail -5 "$out" | sed 's/^/  out: /'
    failures=$((failures + 1))
  else
    echo "ok:   $what: exit $status: $(cat "$err")"
  fi
}

play=(--quiet --seconds 0.3 --size 800x600 --monitors 1)
expect 1 "a folder as the ROM image" -- "$sim" --rom --quiet --rom-image "$work/folder"
expect 1 "a missing ROM image" -- "$sim" --rom --quiet --rom-image "$work/none.bin"
expect 1 "a ROM image above 64 MiB" -- "$sim" rom --quiet --rom-image "$work/huge.bin"
expect 1 "the ROM run without its temporary folder" -- \
  env TMPDIR="$work/no-such-folder" "$sim" --rom --quiet --rom-size 128 --rom-block 0
expect 1 "pictures into a file's path" -- "$sim" "${play[@]}" --output "$work/file"
expect 1 "pictures below a file" -- "$sim" "${play[@]}" --output "$work/file/pictures"
expect 1 "pictures into /proc" -- "$sim" "${play[@]}" --output /proc
expect 1 "a capture into a folder" -- "$sim" "${play[@]}" --output "$work/out-play" \
  --capture "$work/folder"
expect 1 "audio into a file's path" -- "$sim" --audio --quiet --seconds 0.5 --output "$work/file"
# A capture whose writes fail (a full device): every run says so on the error stream.
expect 1 "a play's capture onto a full device" -- "$sim" "${play[@]}" --output "$work/out-full" \
  --capture /dev/full
expect 1 "a ROM run's capture onto a full device" -- "$sim" rom --quiet --rom-size 128 \
  --rom-block 0 --capture /dev/full
expect 1 "a panel run's capture onto a full device" -- "$sim" panel --quiet --capture /dev/full
expect 1 "an audio run's capture onto a full device" -- "$sim" audio --quiet --seconds 0.5 \
  --speed 1 --output "$work/audio-full" --capture /dev/full

# An image the station refuses: the run fails, names the step it stopped at, and never says
# the ROM holds the image (an empty image equals an empty ROM).
: >"$work/empty.bin"
head -c 70000 /dev/zero | tr '\0' 'x' >"$work/junk.bin"
for image in empty:6 junk:8; do
  name=${image%%:*} step=${image##*:}
  status=0
  "$sim" rom --rom-image "$work/$name.bin" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne 1 ] || grep -q "holds the image" "$work/out" ||
    ! grep -qE "stopped the update at step $step \([a-z]" "$work/out"; then
    echo "FAIL: a $name ROM image: exit $status (want 1)"
    sed 's/^/  out: /' "$work/out" | tail -8
    failures=$((failures + 1))
  else
    echo "ok:   a $name ROM image: exit 1: $(grep 'stopped the update' "$work/out")"
  fi
done

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
