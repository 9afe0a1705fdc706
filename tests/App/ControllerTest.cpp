#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/App/Controller.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "tests/fixtures/MainLoop.h"

namespace {

bool Terminated(const ScriptedFrontEnd& frontEnd)
{
    const std::vector<std::string> names = frontEnd.CallNames();
    return std::find(names.begin(), names.end(), "Terminate") != names.end();
}

TEST(Interrupt, StopsARunningInstallAndOtherwiseQuits)
{
    ScriptedFrontEnd frontEnd;
    InstallerSetFrontEnd(&frontEnd);
    InstallerEngine& engine = GetInstallerEngine();

    engine.ClearCancel();
    engine.SetInstalling(true);
    EXPECT_FALSE(InstallerCanQuit());
    InstallerInterrupt();
    EXPECT_TRUE(engine.IsCanceled());
    EXPECT_FALSE(Terminated(frontEnd));

    engine.SetInstalling(false);
    engine.ClearCancel();
    EXPECT_TRUE(InstallerCanQuit());
    InstallerInterrupt();
    EXPECT_TRUE(Terminated(frontEnd));
    // The quit stands for the next main loop: that loop takes it and returns at once.
    Platform::MainThread::Run();
    InstallerSetFrontEnd(nullptr);
}

// The terminal's Ctrl-C, a SIGTERM and the SIGHUP of a closed terminal reach the application as a
// quit on its main thread instead of ending the process where it stands.
TEST(Interrupt, TheTerminalsSignalsBecomeAQuitOnTheMainThread)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            ScriptedFrontEnd frontEnd;
            InstallerSetFrontEnd(&frontEnd);
            InstallerCatchInterrupts();
            kill(getpid(), signal);
            const bool quit = PumpMainThreadUntil([&] { return Terminated(frontEnd); });
            InstallerSetFrontEnd(nullptr);
            _exit(quit ? 0 : 2);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the signal ended the process";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
