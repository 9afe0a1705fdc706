#include "Installer/Source/App/Controller.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "Installer/Source/App/Bridge/Bridge.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Platform/MainThread.h"

bool InstallerCanQuit() { return !GetInstallerEngine().IsInstalling(); }

void InstallerInterrupt()
{
    if (!InstallerCanQuit()) {
        GetInstallerEngine().Cancel();
        return;
    }
    InstallerQuit();
}

void InstallerCatchInterrupts()
{
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &interrupts, nullptr) != 0) return;
    std::thread([interrupts] {
        for (;;) {
            int received = 0;
            if (sigwait(&interrupts, &received) != 0) return;
            Platform::MainThread::Post([] { InstallerInterrupt(); }, false);
        }
    }).detach();
}
