#!/usr/bin/env bash
# vorn-fwimage's files: each kind is written whole and exits 0; a file that cannot be written
# whole ends with one line and exit 1, never with a success; an image over 4 GiB ends with one
# line and exit 2; a number that is none, an option the kind of file does not take or an
# unknown break ends with exit 2.
#   fwimage_test.sh VORN_FWIMAGE WORK_DIR
set -uo pipefail
tool=$1
mkdir -p "$(dirname "$2")"
work=$(mktemp -d "$2.XXXXXX")
failures=0

# expect STATUS DESCRIPTION ARGS...: runs the tool and checks its status and error lines (one
# when it fails, none when it succeeds).
expect() {
  local want=$1 what=$2
  shift 2
  local status=0 lines want_lines=0
  "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
  lines=$(wc -l <"$work/err")
  [ "$want" -ne 0 ] && want_lines=1
  if [ "$status" -ne "$want" ] || [ "$lines" -ne "$want_lines" ]; then
    echo "FAIL: $what: exit $status (want $want), $lines error lines (want $want_lines)"
    sed 's/^/  err: /' "$work/err" | head -5
    failures=$((failures + 1))
  else
    echo "ok:   $what: exit $status $(cat "$work/err")"
  fi
}
# size FILE BYTES: the file holds exactly BYTES bytes.
size() {
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo none)
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1: $got bytes (want $2)"
    failures=$((failures + 1))
  fi
}

expect 0 "an image" image "$work/image.bin"
size "$work/image.bin" 131072
expect 0 "a two-part image" two-part "$work/data.bin" "$work/code.bin"
size "$work/data.bin" 65536
size "$work/code.bin" 4096
expect 0 "a boot file" boot "$work/boot.bin"
size "$work/boot.bin" 196608
expect 0 "a small boot file" boot "$work/small.bin" --size 100
size "$work/small.bin" 100

# Files that cannot be written whole, small ones (held in the stream's buffer until the close)
# included.
expect 1 "an image below a missing folder" image "$work/none/image.bin"
expect 1 "an image onto a full device" image /dev/full
expect 1 "a small boot file onto a full device" boot /dev/full --size 100
expect 1 "a two-part image's code onto a full device" two-part "$work/data2.bin" /dev/full \
  --data 100

# Numbers that are none: the usage, exit 2, and no file.
for value in "" "-1" "12x" "0x100000000"; do
  for option in --version --code --data; do
    status=0
    "$tool" image "$work/number.bin" "$option" "$value" >/dev/null 2>&1 || status=$?
    if [ "$status" -ne 2 ] || [ -e "$work/number.bin" ]; then
      echo "FAIL: $option '$value': exit $status (want 2)"
      failures=$((failures + 1))
      rm -f "$work/number.bin"
    fi
  done
done

# Images over the 4 GiB a header can name (whose size would be cut to a small one): one line,
# exit 2, and no file.
while IFS= read -r line; do
  read -ra args <<<"$line"
  expect 2 "$line" "${args[@]}"
  if [ -e "$work/big.bin" ] || [ -e "$work/big2.bin" ]; then
    echo "FAIL: $line: a file was written"
    failures=$((failures + 1))
    rm -f "$work/big.bin" "$work/big2.bin"
  fi
done <<CASES
image $work/big.bin --code 0xFFFF0000 --data 0x10000
image $work/big.bin --code 0xFFFF0000 --data 0xFFFC
two-part $work/big.bin $work/big2.bin --data 0xFFFFFFFF
CASES

# A break of the descriptor section asked of an image without one (which would rewrite header
# bytes instead, leaving the image broken otherwise or sound): one line, exit 2, and no file.
for name in UhalMagic UhalUnaligned UhalBeyond UhalLength UhalLengthBeyond DeviceDescriptor \
  ConfigMissing ConfigBeyond ConfigTotalBeyond BosType String0Length StringUnaligned; do
  expect 2 "--no-uhal --break $name" image "$work/nouhal.bin" --no-uhal --break "$name"
  if [ -e "$work/nouhal.bin" ]; then
    echo "FAIL: --no-uhal --break $name: a file was written"
    failures=$((failures + 1))
    rm -f "$work/nouhal.bin"
  fi
done
expect 0 "a further section's break without the descriptor section" \
  image "$work/further.bin" --no-uhal --break SectionBeyond

# Options the kind of file does not take, and unknown break names: the usage, exit 2, no file.
while IFS= read -r line; do
  read -ra args <<<"$line"
  status=0
  "$tool" "${args[@]}" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 2 ] || [ -e "$work/x.bin" ]; then
    echo "FAIL: $line: exit $status (want 2)"
    failures=$((failures + 1))
    rm -f "$work/x.bin"
  fi
done <<CASES
boot $work/x.bin --code 0x20000
boot $work/x.bin --break Magic
boot $work/x.bin --project VS9
boot $work/x.bin --no-uhal
image $work/x.bin --size 0x40000
image $work/x.bin --no-boot-block
two-part $work/x.bin $work/y.bin --size 0x40000
image $work/x.bin --break Magic --break NoSuchBreak
CASES

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
