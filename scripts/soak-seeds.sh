#!/usr/bin/env bash
# Soaks the concurrency tests under many more seeds than the test suite runs:
# every race test (those built on uactest::RunUnderSeeds) under RACE_SEEDS
# seeds, then the concurrency-heavy suites under SUITE_SEEDS more seeds each,
# then the random lifecycles of the ASIO suite (pins, clients, controls,
# power, sleep, removal and failing allocations) under LIFECYCLE_SEEDS seeds
# with the clock still and as many with it running on, all interleaved on two
# virtual processors. Stops at the first failure, which prints its seed and
# the command that replays it (UAC_SCHED_SEED=...).
#
#   scripts/soak-seeds.sh [RACE_SEEDS [SUITE_SEEDS [PROCESSORS [LIFECYCLE_SEEDS]]]]
#
# Defaults: 2000 seeds per race test, 50 per suite, 2 processors, 1000
# lifecycles each way.
set -euo pipefail
cd "$(dirname "$0")/.."
race_seeds=${1:-2000}
suite_seeds=${2:-50}
lifecycle_seeds=${4:-1000}
export UAC_SCHED=interleave
export UAC_SCHED_CPUS=${3:-2}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

scripts/deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_SANITIZE=ON >/dev/null
cmake --build build/test --target test_platform test_usb test_core test_host test_stream test_asio
t=build/test/tests

run() {
  echo "== $*"
  "$@" --gtest_fail_fast --gtest_brief=1
}

# The race tests: each runs its own scenario once per seed.
UAC_SCHED_SEEDS=$race_seeds run $t/test_platform --gtest_filter='Interleave.*'
UAC_SCHED_SEEDS=$race_seeds run $t/test_usb --gtest_filter='UsbRace.*'
UAC_SCHED_SEEDS=$race_seeds run $t/test_core --gtest_filter='DeviceObject.ASynchronousUrbAnswered*'
UAC_SCHED_SEEDS=$race_seeds run $t/test_stream --gtest_filter='UacStreamRaces.*'

# The suites: each iteration moves every test's seed; the bases start past
# those the test suite runs (0 to 20).
UAC_SCHED_SEED_BASE=1000 run $t/test_host --gtest_repeat="$suite_seeds"
UAC_SCHED_SEED_BASE=1000 run $t/test_usb --gtest_repeat="$suite_seeds"
UAC_SCHED_SEED_BASE=1000 run $t/test_core --gtest_filter='Start.*:DeviceObject.*' --gtest_repeat="$suite_seeds"
# The random lifecycles: seeds past those the test suite runs (its plain run
# and its clock runs), with the clock still, then running on.
UAC_LIFECYCLE_SEEDS=$lifecycle_seeds UAC_SCHED_SEED_BASE=1000 run $t/test_asio --gtest_filter='RandomLifecycle.*'
UAC_LIFECYCLE_SEEDS=$lifecycle_seeds UAC_SCHED_SEED_BASE=2000 UAC_SCHED_CLOCK=3 \
  run $t/test_asio --gtest_filter='RandomLifecycle.*'
echo "soak passed: $race_seeds seeds per race test, $suite_seeds per suite, $lifecycle_seeds lifecycles each way," \
  "$UAC_SCHED_CPUS processors"
