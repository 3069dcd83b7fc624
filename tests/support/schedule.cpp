// Schedules of tests from the environment, and the seed runner.
#include "support/schedule.h"

#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <set>

namespace uactest
{
namespace
{
bool EnvNumber(const char *name, uint64_t *value)
{
    const char *text = getenv(name);
    if (!text || !*text)
        return false;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (*end)
    {
        fprintf(stderr, "%s=%s is not a number; ignored\n", name, text);
        return false;
    }
    *value = v;
    return true;
}

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

uint64_t NameHash(const std::string &name)
{
    uint64_t h = 0xCBF29CE484222325ULL; // FNV-1a
    for (unsigned char c : name)
        h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

// Seeds are printed in decimal and kept below 2^53 so that any tool reads them back.
uint64_t SeedFrom(uint64_t x)
{
    return Mix(x) & ((1ULL << 53) - 1);
}
} // namespace

std::string CurrentTestName()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

standin::Schedule ScheduleFromEnvironment(const std::string &testName, int iteration)
{
    standin::Schedule s;
    const char *mode = getenv("UAC_SCHED");
    s.interleave = mode && std::string(mode) == "interleave";
    uint64_t cpus = 2;
    EnvNumber("UAC_SCHED_CPUS", &cpus);
    s.processors = s.interleave ? (unsigned)cpus : 1;
    uint64_t perMille = s.switchPerMille;
    EnvNumber("UAC_SCHED_SWITCH", &perMille);
    s.switchPerMille = (unsigned)perMille;
    uint64_t clock = 0;
    EnvNumber("UAC_SCHED_CLOCK", &clock);
    s.clockPerMille = (unsigned)clock;
    uint64_t seed = 0, base = 0;
    if (!EnvNumber("UAC_SCHED_SEED", &seed))
    {
        EnvNumber("UAC_SCHED_SEED_BASE", &base);
        seed = SeedFrom(NameHash(testName) ^ Mix(base + (uint64_t)iteration));
    }
    s.seed = seed;
    return s;
}

std::string SeedRun::Replay() const
{
    std::string replay = "UAC_SCHED_SEED=" + std::to_string(seed);
    if (clockPerMille)
        replay += " UAC_SCHED_CLOCK=" + std::to_string(clockPerMille);
    return replay;
}

void KeepClockStill()
{
    standin::Schedule s = standin::CurrentSchedule();
    if (!s.clockPerMille)
        return;
    s.clockPerMille = 0;
    standin::SetSchedule(s);
}

SeedRun RunUnderSeeds(const std::function<void()> &scenario, const SeedOptions &options)
{
    SeedRun run;
    const standin::Schedule saved = standin::CurrentSchedule();
    // Faults from before the runs belong to the test, not to a seed.
    for (auto &f : standin::verifier::TakeFailures())
        ADD_FAILURE() << "before the seeded runs: " << f.message;

    uint64_t replay = 0;
    bool single = EnvNumber("UAC_SCHED_SEED", &replay);
    uint64_t count = (uint64_t)options.seeds;
    EnvNumber("UAC_SCHED_SEEDS", &count);
    if (single)
        count = 1;
    // The seeds follow from the test's name; a run under UAC_SCHED_SEED_BASE
    // (each --gtest_repeat moves the test's own seed) moves them too.
    uint64_t base = 0;
    uint64_t first = options.firstSeed                             ? options.firstSeed
                     : EnvNumber("UAC_SCHED_SEED_BASE", &base) ? SeedFrom(saved.seed)
                                                                   : SeedFrom(NameHash(CurrentTestName()));
    uint64_t clock = options.clockPerMille;
    if (!clock && !options.exactTiming)
        EnvNumber("UAC_SCHED_CLOCK", &clock);
    run.clockPerMille = (unsigned)clock;

    for (uint64_t i = 0; i < count; ++i)
    {
        uint64_t seed = single ? replay : first + i;
        standin::Schedule s;
        s.interleave = options.interleave;
        s.processors = options.processors;
        s.switchPerMille = options.switchPerMille;
        s.clockPerMille = run.clockPerMille;
        s.seed = seed;
        standin::SetSchedule(s);

        std::set<void *> before;
        for (auto &b : standin::verifier::LiveBlocks())
            before.insert(b.address);
        testing::TestPartResultArray results;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            scenario();
            standin::Settle();
        }
        run.switches += standin::GetScheduleStats().switches;
        ++run.runs;

        std::string failure;
        for (int r = 0; r < results.size(); ++r)
        {
            const testing::TestPartResult &part = results.GetTestPartResult(r);
            if (part.failed())
                failure += std::string("\n  ") + (part.file_name() ? part.file_name() : "?") + ":" +
                           std::to_string(part.line_number()) + ": " + part.message();
        }
        for (auto &f : standin::verifier::TakeFailures())
            failure += "\n  " + f.message;
        for (auto &b : standin::verifier::LiveBlocks())
            if (!before.count(b.address))
                failure += "\n  left in the pool: " + std::to_string(b.size) + " bytes, tag " +
                           standin::verifier::TagText(b.tag) + ", allocated at " + b.site;
        if (!failure.empty())
        {
            run.failed = true;
            run.seed = seed;
            run.failure = failure;
            break;
        }
    }
    standin::SetSchedule(saved);
    return run;
}

::testing::AssertionResult PassedEverySeed(const SeedRun &run)
{
    if (!run.failed)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "seed " << run.seed << " failed (run " << run.runs << "); replay with "
                                         << run.Replay() << " --gtest_filter=" << CurrentTestName() << ":"
                                         << run.failure;
}
} // namespace uactest
