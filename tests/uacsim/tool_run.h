// The uacsim tool run as a person runs it from a shell: its output, its
// error output and its exit status, and describe's JSON.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace uacsimtest
{
struct ToolRun
{
    int exit = -1; // -1: it did not exit
    std::string out, err;
};

// A file of this test process's own in the test's temporary folder.
inline std::string Temp(const std::string &name)
{
    return testing::TempDir() + "uacsim-" + std::to_string(getpid()) + "-" + name;
}

// A descriptors file of the repository's examples (tests/device/data).
inline std::string Data(const char *file)
{
    return std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + file;
}

// `limitSeconds` (0: none) ends a run that takes longer (real time) with
// SIGKILL, so that a tool that never ends fails the test instead of holding it.
inline ToolRun Uacsim(const std::string &args, int limitSeconds = 0)
{
    std::string errFile = Temp("stderr");
    std::string command = (limitSeconds ? "timeout -s KILL " + std::to_string(limitSeconds) + " " : std::string()) +
                          std::string(UACSIM_PATH) + " " + args + " 2>" + errFile;
    ToolRun r;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        r.out.append(buffer, n);
    int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream e(errFile);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    std::filesystem::remove(errFile);
    return r;
}

// `uacsim describe ARGS --json`: the document (discarded when the output is
// no JSON) and the exit status.
inline nlohmann::json Describe(const std::string &args, int *exit)
{
    ToolRun r = Uacsim("describe " + args + " --json");
    *exit = r.exit;
    return nlohmann::json::parse(r.out, nullptr, false);
}
} // namespace uacsimtest
