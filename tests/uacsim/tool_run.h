// The uacsim tool run as a person runs it from a shell: its output, its
// error output and its exit status, and describe's JSON.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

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

// The tool's command line as execv takes it: its path, then `args`. The
// pointers point into `all`, so it is not copied.
struct ToolArgv
{
    explicit ToolArgv(const std::vector<std::string> &args) : all{UACSIM_PATH}
    {
        all.insert(all.end(), args.begin(), args.end());
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    ToolArgv(const ToolArgv &) = delete;
    ToolArgv &operator=(const ToolArgv &) = delete;
    std::vector<std::string> all;
    std::vector<char *> argv;
};

// The tool run with these arguments as they are (no shell between), its
// output and error output read as they come. `limitSeconds` (0: none) ends a
// run that takes longer (real time) with SIGKILL; `fileSizeLimit` (0: none)
// is the largest file the run may write (RLIMIT_FSIZE), as on a full disk.
inline ToolRun UacsimArgs(const std::vector<std::string> &args, int limitSeconds = 0, long fileSizeLimit = 0)
{
    ToolRun r;
    ToolArgv cmd(args);
    int out[2], err[2];
    if (pipe(out) || pipe(err))
        return r;
    pid_t pid = fork();
    if (pid == 0)
    {
        if (fileSizeLimit)
        {
            rlimit limit{(rlim_t)fileSizeLimit, (rlim_t)fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        execv(cmd.argv[0], cmd.argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    int open = 2;
    while (open)
    {
        poll(fds, 2, 100);
        for (int k = 0; k < 2; ++k)
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP)))
            {
                char buffer[4096];
                ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
                if (n > 0)
                    into[k]->append(buffer, (size_t)n);
                else
                {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open;
                }
            }
        if (limitSeconds && !killed && std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
