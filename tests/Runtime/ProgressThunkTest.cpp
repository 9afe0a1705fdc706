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

// A status text per file, thousands a second, wakes the main thread about once an interval: the
// sheet shows the texts as they come, never an older after a newer, and the last before the sheet
// is hidden.
TEST_F(ProgressThunkTest, ABurstOfMessagesShowsTheLatestInOrderAndTheLastBeforeTheSheetHides)
{
    const int kMessages = 3000;
    std::atomic<bool> done{false};
    std::thread install([&] {
        for (int i = 0; i < kMessages; ++i) ProgressSetMessage("Installing " + std::to_string(i));
        ProgressHide();
        done = true;
    });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return done.load(); }));
    install.join();
    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().name, "Hide");
    EXPECT_EQ(calls[calls.size() - 2].arguments.at(0), "Installing " + std::to_string(kMessages - 1));
    EXPECT_LT(calls.size(), size_t(kMessages / 4)) << "one post a message";
    int last = -1;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        ASSERT_EQ(calls[i].name, "SetMessage");
        const int shown = std::stoi(calls[i].arguments.at(0).substr(std::string("Installing ").size()));
        EXPECT_GT(shown, last);
        last = shown;
    }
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
