// What the benchmarks measure of a program they start (its wall time, its own peak resident memory
// and its exit status) and of their own process (its resident memory).
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace Bench {

struct Measure {
    double seconds = -1;
    double peakMiB = 0;
    int status = -1;
};

// Runs a program (arguments[0] a path or a name on PATH) and waits for it. A program started by a
// large process counts that process's peak as its own floor, so the callers stay small.
inline Measure RunTimed(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Measure measure;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return measure;
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return measure;
    measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measure.peakMiB = usage.ru_maxrss / 1024.0;
    measure.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return measure;
}

// A kilobyte value of this process's /proc/self/status ("VmRSS", "VmHWM"); -1 when it is not there.
inline long StatusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

}  // namespace Bench
