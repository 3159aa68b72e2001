#!/usr/bin/env bash
# vorn-sim's command line: options out of range, unknown or in conflict end with one error
# line and exit 2; every subcommand (and the old --rom, --audio, --panel spellings) takes
# --capture and writes the chip's traffic to it; each subcommand has its own --help.
#   options_test.sh VORN_SIM WORK_DIR
# Each run works in a folder of its own beside WORK_DIR, so copies of the suite run side by
# side (the stress script) do not share files.
set -uo pipefail
sim=$1
mkdir -p "$(dirname "$2")"
work=$(mktemp -d "$2.XXXXXX")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Refused: exit 2, one line on the error stream, nothing run.
refused() {
  local line=$1
  shift
  local status=0 lines
  "$sim" "$@" >"$work/out" 2>"$work/err" || status=$?
  lines=$(wc -l <"$work/err")
  if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ] || [ -s "$work/out" ]; then
    fail "$line: exit $status, $lines error lines, $(wc -l <"$work/out") output lines"
    sed 's/^/  /' "$work/err"
  else
    echo "ok:   $line: $(cat "$work/err")"
  fi
}
while IFS= read -r line; do
  [ -z "$line" ] && continue
  read -ra args <<<"$line"
  refused "$line" "${args[@]}"
done <<'CASES'
--monitors 3
--usb 1
--format bmp
--size 800
--size 10x10
--seconds 0
--seconds 5000
--rate 0
--cursor none
--road nowhere
--swap-monitor -1
--seed many
--command-packets --format rgb24
--command-packets --monitors 2
--command-packets --road station
--command-packets --cursor software
--command-packets --swap-monitor 1
--brightness 30
--rom --size 800x600
--panel --format rgb24
--rom --audio
audio --panel
rom --rom-size 100
rom --rom-size 200
rom --rom-size 16448
rom --rom-size 65536
rom --rom-block 70000
rom --rom-image x --rom-size 128
audio --audio-rate 22050
audio --speed 250
audio --drift-ppm 30000
audio --seconds 0
audio --seconds 0.00001
audio --capture
panel --brightness 101
panel --rotation 0
nothing
CASES

# An empty value names no file and no number: refused too, not taken as none given or as 0.
for opt in "play --capture" "rom --capture" "audio --capture" "panel --capture" "--rom --capture" \
  "play --seed" "rom --rom-image" "play --output" "audio --output"; do
  read -ra args <<<"$opt"
  refused "$opt ''" "${args[@]}" ""
done

# Each subcommand's --help exits 0 and lists --capture.
for sub in play rom audio panel; do
  status=0
  "$sim" "$sub" --help >"$work/out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -q -- "--capture" "$work/out"; then
    fail "$sub --help: exit $status, --capture listed: $(grep -c -- --capture "$work/out")"
  fi
done

# --capture in every run: the run succeeds, says how many records it wrote, and the file
# begins with a whole record head (a known tag, an endpoint, a length).
check_capture() {
  local what=$1 file=$2
  shift 2
  local status=0
  "$@" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$what: exit $status"
    sed 's/^/  /' "$work/err" "$work/out" | tail -20
    return
  fi
  local said tag size
  said=$(grep -E "capture: +$file, [1-9][0-9]* records$" "$work/out")
  tag=$(head -c 4 "$file" 2>/dev/null)
  size=$(stat -c %s "$file" 2>/dev/null || echo 0)
  case "$tag" in
    BLKO | CTRL | INTI | RSET) ;;
    *) tag="" ;;
  esac
  if [ -z "$said" ] || [ -z "$tag" ] || [ "$size" -lt 12 ]; then
    fail "$what: records said: '$said', first tag '$tag', $size bytes"
    tail -5 "$work/out" | sed 's/^/  /'
  else
    echo "ok:   $what: $said"
  fi
}
check_capture "play --capture" "$work/play.cap" "$sim" play --quiet --seconds 0.3 --size 800x600 \
  --monitors 1 --output "$work/play" --capture "$work/play.cap"
check_capture "rom --capture" "$work/rom.cap" "$sim" rom --quiet --rom-size 128 --rom-block 0 \
  --capture "$work/rom.cap"
check_capture "audio --capture" "$work/audio.cap" "$sim" audio --quiet --seconds 0.5 --speed 1 \
  --output "$work/audio" --capture "$work/audio.cap"
check_capture "panel --capture" "$work/panel.cap" "$sim" panel --quiet --capture "$work/panel.cap"
check_capture "the old --audio --capture" "$work/old-audio.cap" "$sim" --audio --quiet --speed 1 \
  --seconds 0.5 --output "$work/old-audio" --capture "$work/old-audio.cap"

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
