#!/bin/sh
# Builds the concurrency tests with ThreadSanitizer (build/tsan) and runs them
# under seeded interleaving: the race tests of the stream engine and of the
# idle machinery, the removal and power tests, the bus's power tests and the
# scheduler's own. The scheduler lets one context run at a time, so the races
# themselves come from the seeded interleaving; the sanitizer watches the
# platform's host threads underneath (its locks, queues and hand-offs).
#
#   scripts/tsan.sh [SEEDS]     SEEDS: seeds per race test (default 16)
set -e
cd "$(dirname "$0")/.."
seeds="${1:-16}"
export CCACHE_BASEDIR="$PWD"
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_TSAN=ON -DUAC_BENCH=OFF $launcher >/dev/null
cmake --build build/tsan -j3 --target test_core test_stream test_usb test_platform

export UAC_SCHED=interleave UAC_SCHED_SEEDS="$seeds"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
run() {
    echo "== $1 $2"
    "build/tsan/tests/$1" "--gtest_filter=$2" --gtest_brief=1 || status=1
}
run test_core 'Suspend.*:SuspendRace.*:DevicePower*:Start.*'
run test_stream 'StreamRaces.*'
run test_usb 'UsbPower.*'
run test_platform 'Interleave.*:Scheduler*'
exit $status
