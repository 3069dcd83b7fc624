// Runs this test program again, in a child process, with one test and an
// environment of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace uactest
{
// Runs the test `test` (a --gtest_filter, disabled tests included) of this
// program in a child process, with `env` ("NAME=value ...") added to this
// process's environment, and answers its exit status (-1 when it did not
// exit) with its output (stdout and stderr) in `output`. The child runs its
// test whole: gtest's sharding variables, which a sharded run of this
// program hands down, are taken out of its environment.
inline int RunChild(const std::string &env, const std::string &test, std::string *output)
{
    std::string cmd = "env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE " + env + " /proc/" +
                      std::to_string(getpid()) + "/exe --gtest_also_run_disabled_tests --gtest_filter=" + test +
                      " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        output->append(buf, n);
    int status = pclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace uactest
