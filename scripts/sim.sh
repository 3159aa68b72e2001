#!/usr/bin/env bash
# Builds the main program (and the firmware file builder vorn-fwimage beside it) with the
# default preset and runs the main program with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vorn-sim vorn-fwimage
exec build/default/bin/vorn-sim "$@"
