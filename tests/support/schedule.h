// Seeded interleaving in tests: the schedule every test runs under, and a
// helper that runs a race scenario under many seeds.
//
// Every test runs under a schedule taken from the environment (the test
// configuration sets UAC_SCHED per suite, see tests/CMakeLists.txt):
//   UAC_SCHED=interleave   seeded interleaving on, UAC_SCHED_CPUS (default 2)
//                          virtual processors; off when unset or "off"
//   UAC_SCHED_SWITCH=P     chance of a switch at each interleaving point, in
//                          thousandths (default 50)
//   UAC_SCHED_SEED=N       every test (and every RunUnderSeeds) runs under
//                          seed N only: replays a printed failure
//   UAC_SCHED_SEED_BASE=N  moves every test's seed (each --gtest_repeat
//                          iteration moves it by one more), and the seeds of
//                          its RunUnderSeeds with it, so that one suite runs
//                          under many seeds
//   UAC_SCHED_SEEDS=K      RunUnderSeeds runs K seeds instead of its own count
//                          (the soak script sets thousands)
//   UAC_SCHED_CLOCK=P      chance (thousandths) that the clock runs on at a
//                          point (Schedule::clockPerMille), for every test and
//                          for every RunUnderSeeds that sets no chance of its
//                          own (default 0; a test of exact timing keeps the
//                          clock still, see KeepClockStill and SeedOptions)
//   UAC_SCHED_STATS=1      prints each test's interleaving points, switches
//                          and hand-offs
//   UAC_SCHED_CONTEXTS=threads  runs each context on an OS thread of its own
//                          instead of as a fiber (the ThreadSanitizer build
//                          always does); the schedule is the same
// A test that fails under interleaving prints its seed and the command that
// replays it.
//
// A race test runs its scenario under K seeds and fails with the first
// failing seed:
//
//   TEST_F(MyRace, CancelAndCompletionNeverBothComplete)
//   {
//       auto run = uactest::RunUnderSeeds([&] {
//           ... start the driver, race a cancel with a completion, check,
//           ... tear everything down (the pool must be as it was) ...
//       });
//       EXPECT_TRUE(uactest::PassedEverySeed(run));
//   }
//
// A seed's run fails on a gtest failure inside the scenario (on any thread),
// a verifier fault, or a pool block the scenario left. The failure names the
// seed; `UAC_SCHED_SEED=<seed> test_x --gtest_filter=MyRace.*` replays it.
#pragma once

#include "platform/standin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace uactest
{
// The schedule of a test named `testName` ("Suite.Name") in the gtest_repeat
// iteration `iteration`, from the environment.
standin::Schedule ScheduleFromEnvironment(const std::string &testName, int iteration);

// The full name of the running test ("Suite.Name"), empty outside a test.
std::string CurrentTestName();

struct SeedOptions
{
    int seeds = 16;                // seeds to run (UAC_SCHED_SEEDS overrides)
    unsigned processors = 2;       // virtual processors
    unsigned switchPerMille = 100; // chance of a switch at each interleaving point
    unsigned clockPerMille = 0;    // chance that the clock runs on at a point (Schedule::clockPerMille);
                                   // 0: UAC_SCHED_CLOCK's
    bool exactTiming = false;      // the scenario checks virtual times to the tick: the clock stays still
    uint64_t firstSeed = 0;        // seeds run are firstSeed, firstSeed + 1, ...; 0: derived from the test's name
    bool interleave = true;        // false runs each seed with interleaving off
};

struct SeedRun
{
    int runs = 0;               // seeds run
    bool failed = false;        // a seed failed
    uint64_t seed = 0;          // the first failing seed
    std::string failure;        // its failures: assertion messages, verifier faults, leaks
    uint64_t switches = 0;      // interleaving switches taken over every seed run
    unsigned clockPerMille = 0; // the runs' chance that the clock runs on
    std::string Replay() const; // "UAC_SCHED_SEED=<seed>" (and UAC_SCHED_CLOCK when the clock ran on)
};

// Runs `scenario` once per seed, stops at the first seed that fails, and
// restores the test's own schedule afterwards.
SeedRun RunUnderSeeds(const std::function<void()> &scenario, const SeedOptions &options = {});

// For a test that checks virtual times to the tick: the rest of the test
// runs with the clock still whatever UAC_SCHED_CLOCK asks (call it first).
void KeepClockStill();

// Success when no seed failed; otherwise the seed, its replay and its failures.
::testing::AssertionResult PassedEverySeed(const SeedRun &run);
} // namespace uactest
