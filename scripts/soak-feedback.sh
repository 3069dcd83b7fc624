#!/usr/bin/env bash
# Runs the explicit-feedback FIFO tests of the UAC2 render stream for a
# virtual hour each (the test suite runs two virtual minutes): the device
# clock at +1000, -1000 and +20 ppm, exact and servoed reports, full and high
# speed. Each test prints the FIFO's lowest and highest level and the band it
# must stay in.
#
#   scripts/soak-feedback.sh [MINUTES [JOBS]]
#
# Defaults: 60 virtual minutes, 4 tests at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
export UAC_FEEDBACK_MINUTES=${1:-60}
jobs=${2:-4}
export UAC_SCHED=interleave
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_SANITIZE=ON >/dev/null
cmake --build build/test --target test_stream
ctest --test-dir build/test -R 'Uac2FifoBand' -j "$jobs" --output-on-failure -V | grep -E 'FIFO|Passed|Failed|tests passed'
