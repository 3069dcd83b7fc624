// The seeded ASIO IOCTL fuzzer: many scenarios of the shared fuzzing harness
// (fuzz/harness/asio_fuzz.h) from a seeded generator, each run twice under
// different pool and system-buffer fill patterns. Every run ends with no
// verifier fault, no leak and nothing left open, and the second run of a seed
// answers exactly the bytes of the first.
//
// Runs: UAC_ASIO_FUZZ_RUNS in the environment or --asio-fuzz-runs=N on the
// command line (default 40); the first seed: UAC_ASIO_FUZZ_SEED (default 1).
#include "fuzz/harness/asio_fuzz.h"
#include "support/verifier_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
size_t Setting(const char *env, const char *flag, size_t fallback)
{
    // The command line stays as it was given in /proc: gtest leaves unknown flags alone.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0'))
        if (arg.rfind(flag, 0) == 0)
            return std::stoul(arg.substr(strlen(flag)));
    if (const char *v = getenv(env))
        return std::stoul(v);
    return fallback;
}

std::string Faults()
{
    std::string all;
    for (auto &f : standin::verifier::TakeFailures())
        all += "\n  " + f.message;
    return all;
}

TEST(AsioIoctlFuzz, SeededScenariosLeaveNothingAndAnswerNoStaleByte)
{
    const size_t runs = Setting("UAC_ASIO_FUZZ_RUNS", "--asio-fuzz-runs=", 40);
    const size_t first = Setting("UAC_ASIO_FUZZ_SEED", "--asio-fuzz-seed=", 1);
    standin::verifier::SetQuiet(true);
    uacfuzz::AsioFuzzOutcome total;
    size_t surprise = 0, started = 0;
    for (size_t seed = first; seed < first + runs; ++seed)
    {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        uacfuzz::AsioFuzzOptions options;
        options.maxSteps = 150;
        uacfuzz::SeededSource a(seed);
        options.poolFill = 0xA5;
        options.systemBufferFill = 0xA5;
        uacfuzz::AsioFuzzOutcome one = uacfuzz::RunAsioFuzz(a, options);
        ASSERT_EQ(Faults(), "");
        EXPECT_EQ(one.leakedBlocks, 0u);
        EXPECT_EQ(one.endReports, 0u);

        uacfuzz::SeededSource b(seed);
        options.poolFill = 0x5A;
        options.systemBufferFill = 0x3C;
        uacfuzz::AsioFuzzOutcome two = uacfuzz::RunAsioFuzz(b, options);
        ASSERT_EQ(Faults(), "");
        ASSERT_EQ(one.transcript.size(), two.transcript.size());
        auto diff = std::mismatch(one.transcript.begin(), one.transcript.end(), two.transcript.begin());
        EXPECT_EQ(diff.first, one.transcript.end())
            << "the runs differ at byte " << (diff.first - one.transcript.begin()) << " of " << one.transcript.size();

        total.requests += one.requests;
        total.succeeded += one.succeeded;
        total.maps += one.maps;
        total.starts += one.starts;
        total.parkedStops += one.parkedStops;
        surprise += one.surpriseRemoved;
        started += NT_SUCCESS(one.startStatus);
    }
    printf("[  ASIO    ] %zu runs from seed %zu: %zu requests (%zu succeeded), %zu maps, %zu starts, "
           "%zu stops in D3, %zu surprise removals\n",
           runs, first, total.requests, total.succeeded, total.maps, total.starts, total.parkedStops, surprise);
    // The scenarios reach the deep states, not only the gates.
    EXPECT_EQ(started, runs);
    if (runs >= 40)
    {
        EXPECT_GT(total.maps, 0u);
        EXPECT_GT(total.starts, 0u);
        EXPECT_GT(total.parkedStops, 0u);
        EXPECT_GT(surprise, 0u);
    }
}
} // namespace
