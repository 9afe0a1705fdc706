#include "Installer/Source/App/Controller.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/FrontEnd.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Platform/MainThread.h"

bool InstallerCanQuit() { return !GetInstallerEngine().IsInstalling(); }

void InstallerInterrupt()
{
    const bool installing = !InstallerCanQuit();
    if (installing)
        GetInstallerEngine().Cancel();
    else
        InstallerQuit();
    // A question waiting for its answer would hold the stop or the quit back until it is answered.
    InstallerGetFrontEnd()->EndQuestion(installing);
}

bool InstallerWantsTerminal(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == "--errors" || argument.compare(0, 9, "--errors=") == 0) return true;
    }
    return false;
}

void InstallerCatchInterrupts()
{
    static bool catching = false;
    if (catching) return;
    catching = true;
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    // A closed terminal is a quit too: the install must undo its work rather than end mid-write.
    sigaddset(&interrupts, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &interrupts, nullptr) != 0) return;
    std::thread([interrupts] {
        for (;;) {
            int received = 0;
            if (sigwait(&interrupts, &received) != 0) return;
            Platform::MainThread::Post([] { InstallerInterrupt(); }, false);
        }
    }).detach();
}
