#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "fixtures/MainLoop.h"

namespace {

class ProgressThunkTest : public ::testing::Test {
protected:
    void SetUp() override { InstallerSetFrontEnd(&frontEnd); }
    void TearDown() override { InstallerSetFrontEnd(nullptr); }
    ScriptedFrontEnd frontEnd;
};

// The install thread's calls reach the sheet in the order it made them. The calls that do not wait
// hand over copies of their arguments, so the caller's texts may be gone by the time they run.
TEST_F(ProgressThunkTest, CallsFromTheInstallThreadReachTheSheetInOrder)
{
    std::atomic<bool> done{false};
    std::thread install([&] {
        ProgressShow("Notes.html");
        {
            std::string text = "Copying Data\\Base.KEG";
            ProgressSetMessage(text);
            text.assign(40, 'x');
        }
        ProgressUpdateBar(0.25f);
        ProgressDisableStop();
        ProgressWaitForOK();
        ProgressHide();
        done = true;
    });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return done.load(); }));
    install.join();
    EXPECT_EQ(frontEnd.CallNames(),
              (std::vector<std::string>{"Show", "SetMessage", "UpdateBar", "DisableStop", "WaitForOK", "Hide"}));
    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd.Calls();
    EXPECT_EQ(calls[0].arguments[0], "Notes.html");
    EXPECT_EQ(calls[1].arguments[0], "Copying Data\\Base.KEG");
    EXPECT_FLOAT_EQ(frontEnd.BarPosition(), 0.25f);
    EXPECT_FALSE(frontEnd.IsProgressSheetShown());
}

TEST_F(ProgressThunkTest, TheGlobalStackReportsThroughTheBar)
{
    ProgressRangeStack& stack = GetProgressRangeStack();
    stack.Reset();
    stack.SetProgress(0.5f);
    stack.SetProgress(0.5004f);
    EXPECT_EQ(frontEnd.CallNames(), (std::vector<std::string>{"UpdateBar"}));
    EXPECT_FLOAT_EQ(frontEnd.BarPosition(), 0.501f);
    stack.Reset();
}

}  // namespace
