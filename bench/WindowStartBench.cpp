// How fast the updater is on screen: the time from its start to its window mapped on the display,
// beside the terminal front end's time from its start to its first line of output. Each is the
// median of five starts. Needs a display (run it under xvfb-run on a machine without one).
//
//     WindowStartBench [updater program]
//
// The updater is started in an empty folder with no patch to find, so that it stops at its first
// message; it is then asked to quit. The exit status is 1 when the window took 1 s or more.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const int kRuns = 5;
const int kTimeoutMilliseconds = 20000;

double Milliseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts the updater in the folder, its output going to outputFd (-1: nowhere), with the extra
// environment setting when given.
pid_t Start(const std::string& updater, const std::string& folder, int outputFd, const char* setting)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    if (setting != nullptr) environment.push_back(setting);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The bootstrap path is the program's folder unless --path names one: an empty folder has no
    // patch in it.
    std::string path = folder + "/Updater.app";
    char* argv[] = {const_cast<char*>(updater.c_str()), const_cast<char*>("--path"), &path[0], nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, updater.c_str(), &actions, nullptr, argv, envp.data()) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

void Finish(pid_t child)
{
    if (child <= 0) return;
    kill(child, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child) return;
        usleep(50000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The time until a window of the display is mapped after the start; negative on a time-out.
double TimeToWindow(Display* display, const std::string& updater, const std::string& folder)
{
    // Events of earlier runs are not this run's.
    XSync(display, True);
    const Clock::time_point start = Clock::now();
    const pid_t child = Start(updater, folder, -1, nullptr);
    if (child <= 0) return -1.0;
    double elapsed = -1.0;
    const int fd = ConnectionNumber(display);
    while (Milliseconds(start, Clock::now()) < kTimeoutMilliseconds && elapsed < 0.0) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect) {
                elapsed = Milliseconds(start, Clock::now());
                break;
            }
        }
        if (elapsed >= 0.0) break;
        struct pollfd watched = {fd, POLLIN, 0};
        poll(&watched, 1, 100);
    }
    Finish(child);
    return elapsed;
}

// The time until the terminal front end writes its first byte; negative on a time-out.
double TimeToFirstLine(const std::string& updater, const std::string& folder)
{
    int ends[2];
    if (pipe(ends) != 0) return -1.0;
    const Clock::time_point start = Clock::now();
    const pid_t child = Start(updater, folder, ends[1], "TARNWICK_FRONT_END=terminal");
    close(ends[1]);
    double elapsed = -1.0;
    struct pollfd watched = {ends[0], POLLIN, 0};
    if (child > 0 && poll(&watched, 1, kTimeoutMilliseconds) == 1) elapsed = Milliseconds(start, Clock::now());
    close(ends[0]);
    Finish(child);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string updater = argc > 1 ? argv[1] : TARNWICK_UPDATER_PATH;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "WindowStartBench: no display (run it under xvfb-run)\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    char folder[] = "/tmp/window-start-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;

    std::vector<double> window;
    std::vector<double> terminal;
    for (int i = 0; i < kRuns; ++i) {
        const double shown = TimeToWindow(display, updater, folder);
        const double printed = TimeToFirstLine(updater, folder);
        if (shown < 0.0 || printed < 0.0) {
            std::fprintf(stderr, "WindowStartBench: run %d timed out (window %.0f ms, terminal %.0f ms)\n", i + 1,
                         shown, printed);
            rmdir(folder);
            return 2;
        }
        window.push_back(shown);
        terminal.push_back(printed);
        std::printf("run %d: window mapped after %7.1f ms, terminal's first line after %7.1f ms\n", i + 1, shown,
                    printed);
    }
    rmdir(folder);
    XCloseDisplay(display);
    const double median = Median(window);
    std::printf("median of %d: window %.1f ms, terminal %.1f ms; the window is %s 1 s\n", kRuns, median,
                Median(terminal), median < 1000.0 ? "under" : "NOT under");
    return median < 1000.0 ? 0 : 1;
}
