// Inputs the fuzz targets found faults with, kept in fuzz/regressions/<target>/
// and replayed through the same scenarios: each ends with no verifier fault,
// no leak and nothing left open.
#include "fuzz/harness/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
struct Target
{
    const char *name;
    void (*run)(const uint8_t *, size_t);
};
const Target kTargets[] = {
    {"descriptors", uacfuzz::RunDescriptorsInput},    {"device_answers", uacfuzz::RunDeviceAnswersInput},
    {"ks_properties", uacfuzz::RunKsPropertiesInput}, {"asio", uacfuzz::RunAsioInput},
    {"settings", uacfuzz::RunSettingsInput},
};

TEST(FuzzRegressions, KeptInputsRunClean)
{
    standin::verifier::SetQuiet(true);
    size_t replayed = 0;
    for (const Target &t : kTargets)
    {
        std::filesystem::path folder = std::filesystem::path(UAC_SOURCE_DIR) / "fuzz" / "regressions" / t.name;
        if (!std::filesystem::is_directory(folder))
            continue;
        std::vector<std::filesystem::path> files;
        for (auto &e : std::filesystem::directory_iterator(folder))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (auto &file : files)
        {
            SCOPED_TRACE(file.string());
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            t.run(bytes.data(), bytes.size());
            std::string faults;
            for (auto &f : standin::verifier::TakeFailures())
                faults += "\n  " + f.message;
            EXPECT_EQ(faults, "");
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0u);
}
} // namespace
