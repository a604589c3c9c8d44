// A process that swaps directories for links while a command runs, and
// the command run beside it, for tests of what a concurrent attacker can
// make the commands do.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_limits.h"

namespace clitest {

// Swaps each victim for a link to `outside` and back, as fast as it can,
// until killed.
inline pid_t start_swapper(const std::vector<std::string>& victims, const std::string& outside)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (;;) {
        for (const auto& v : victims) {
            const std::string away = v + ".away";
            if (rename(v.c_str(), away.c_str()) != 0)
                continue;
            if (symlink(outside.c_str(), v.c_str()) == 0) {
                sched_yield();
                unlink(v.c_str());
            }
            rename(away.c_str(), v.c_str());
        }
    }
}

// Runs argv in `dir` with standard input from `input`, output discarded.
inline int run_program(const std::string& dir, const std::vector<std::string>& argv, const std::string& input,
                       bool without_openat2)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || (without_openat2 && !childlimits::refuse_openat2()))
            _exit(126);
        int in = open(input.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0)
            _exit(126);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace clitest
