#!/bin/sh
# Builds the concurrency tests with ThreadSanitizer (build/tsan) and runs them
# under seeded interleaving: the race tests of the stream engine and of the
# idle machinery, the removal and power tests, the status threads' life and
# jack tests, power while a wave stream plays, the bus's power tests and the
# scheduler's own. The scheduler lets one context run at a time, so the races
# themselves come from the seeded interleaving; the sanitizer watches the
# platform's host threads underneath (its locks, queues and hand-offs).
#
#   scripts/tsan.sh [SEEDS]     SEEDS: seeds per race test of the driver's
#                               suites (default: each test's own count); the
#                               scheduler's tests always use their own
#
# The run fails on a failing test or on a sanitizer report (halt_on_error).
set -e
cd "$(dirname "$0")/.."
seeds="${1:-}"
export CCACHE_BASEDIR="$PWD"
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_TSAN=ON -DUAC_BENCH=OFF $launcher >/dev/null
cmake --build build/tsan -j3 --target test_core test_stream test_usb test_platform test_status test_wave

export UAC_SCHED=interleave
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
run() {
    echo "== $1 $2"
    if [ -n "$3" ]; then
        UAC_SCHED_SEEDS="$3" "build/tsan/tests/$1" "--gtest_filter=$2" --gtest_brief=1 || status=1
    else
        "build/tsan/tests/$1" "--gtest_filter=$2" --gtest_brief=1 || status=1
    fi
}
run test_core 'Suspend.*:SuspendRace.*:Headsets/DevicePower.*:Start.*' "$seeds"
run test_stream 'StreamRaces.*' "$seeds"
run test_usb 'UsbPower.*' "$seeds"
run test_status 'Lifecycle.*:Jack.*:DeviceChange.*' "$seeds"
run test_wave 'HeadsetStream.*:Headsets/StreamAcrossSleep.*:WaveRemoval.*' "$seeds"
run test_platform 'Interleave.*:Scheduler*'
exit $status
