#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// The archives the hooks were asked to close, and the ones whose close fails.
std::vector<uintptr_t> gClosed;
std::vector<uintptr_t> gFailing;
std::vector<uintptr_t> gReleased;

KFileArchiveHandle Handle(uintptr_t n) { return reinterpret_cast<KFileArchiveHandle>(n); }

bool RecordClose(KFileArchiveHandle archive, uint32_t* error)
{
    const uintptr_t n = reinterpret_cast<uintptr_t>(archive);
    gClosed.push_back(n);
    for (uintptr_t failing : gFailing) {
        if (failing == n) {
            *error = 5;
            return false;
        }
    }
    return true;
}

std::string NameArchive(KFileArchiveHandle archive)
{
    return "Archive" + std::to_string(reinterpret_cast<uintptr_t>(archive)) + ".KEG";
}

OpResult RecordRelease(RepackTarget* target)
{
    gReleased.push_back(reinterpret_cast<uintptr_t>(target));
    return OpResult(kResultWarning, "released");
}

class InstallerStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gClosed.clear();
        gFailing.clear();
        gReleased.clear();
        InstallerStateHooks hooks;
        hooks.closeArchive = &RecordClose;
        hooks.nameArchive = &NameArchive;
        hooks.releaseRepackTarget = &RecordRelease;
        state.SetHooks(hooks);
    }
    // The archive operation raises the priority before each open.
    void Open(int channel, uintptr_t n)
    {
        ++state.archivePriority;
        state.PushArchive(channel, Handle(n));
    }
    InstallerState state;
};

TEST_F(InstallerStateTest, PopClosesTheArchiveOpenedLastAcrossBothChannels)
{
    Open(0, 1);  // priority 6001
    Open(1, 2);  // priority 6002
    Open(0, 3);  // priority 6003
    EXPECT_EQ(state.GetArchiveStack(0).back().priority, 6003u);
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_EQ(gClosed, (std::vector<uintptr_t>{3, 2, 1}));
    const OpResult unbalanced = state.PopArchive();
    EXPECT_EQ(unbalanced.code, kResultError);
    EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
    EXPECT_EQ(gClosed.size(), 3u);
}

TEST_F(InstallerStateTest, NullHandlePopsWithoutClosing)
{
    Open(1, 0);
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_TRUE(gClosed.empty());
    EXPECT_TRUE(state.GetArchiveStack(1).empty());
}

TEST_F(InstallerStateTest, FailedCloseIsAnErrorAndTheEntryIsGone)
{
    Open(0, 7);
    gFailing.push_back(7);
    const OpResult result = state.PopArchive();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "<Error5ClosingArchive7.KEG> <ContactTechSupport> (InstallerState::PopArchive)");
    EXPECT_TRUE(state.GetArchiveStack(0).empty());
}

TEST_F(InstallerStateTest, ResetPassClearsThePassAndKeepsTheRun)
{
    state.installFolder = "\\Games\\Emberfall\\";
    state.uninstallFolder = "\\Games\\Emberfall\\Uninstall\\";
    state.uninstallLines.push_back("<remove_registry_key />");
    state.bytesWritten = 8192;
    state.EnterNonfatal();
    Open(0, 1);
    Open(1, 2);
    Open(0, 3);
    gFailing.push_back(2);  // a failed close is dropped and the reset goes on
    state.SetRepackTarget(reinterpret_cast<RepackTarget*>(uintptr_t(9)));
    state.AddDisc({"EMBERFALL", "Install.KEG", "Emberfall Disc 1"});
    state.sourcePath = "s";
    state.basePath = "b";
    state.targetPath = "t";
    state.passNumber = 2;

    state.ResetPass();
    EXPECT_EQ(gClosed, (std::vector<uintptr_t>{3, 2, 1}));
    EXPECT_EQ(gReleased, (std::vector<uintptr_t>{9}));
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_TRUE(state.GetArchiveStack(0).empty() && state.GetArchiveStack(1).empty());
    EXPECT_TRUE(state.GetDiscs().empty());
    EXPECT_TRUE(state.sourcePath.empty() && state.basePath.empty() && state.targetPath.empty());
    EXPECT_EQ(state.archivePriority, 6000u);
    EXPECT_EQ(state.passNumber, 0u);
    EXPECT_EQ(state.installFolder, "\\Games\\Emberfall\\");
    EXPECT_EQ(state.uninstallFolder, "\\Games\\Emberfall\\Uninstall\\");
    EXPECT_EQ(state.uninstallLines.size(), 1u);
    EXPECT_EQ(state.bytesWritten, 8192u);
    EXPECT_TRUE(state.IsNonfatal());

    state.shortcutFlag = false;
    state.Reset();
    EXPECT_TRUE(state.installFolder.empty() && state.uninstallFolder.empty());
    EXPECT_TRUE(state.uninstallLines.empty());
    EXPECT_EQ(state.bytesWritten, 0u);
    EXPECT_FALSE(state.IsNonfatal());
    EXPECT_TRUE(state.shortcutFlag);
}

TEST_F(InstallerStateTest, ReleaseRepackTargetReturnsTheTargetsResult)
{
    EXPECT_EQ(state.ReleaseRepackTarget().code, kResultSuccess);  // none: nothing to release
    state.SetRepackTarget(reinterpret_cast<RepackTarget*>(uintptr_t(4)));
    const OpResult result = state.ReleaseRepackTarget();
    EXPECT_EQ(result.code, kResultWarning);
    EXPECT_EQ(result.message, "released");
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_EQ(gReleased, (std::vector<uintptr_t>{4}));
}

TEST_F(InstallerStateTest, NonfatalDepth)
{
    EXPECT_FALSE(state.IsNonfatal());
    state.EnterNonfatal();
    EXPECT_TRUE(state.IsNonfatal());
    state.EnterNonfatal();
    state.LeaveNonfatal();
    EXPECT_TRUE(state.IsNonfatal());
    state.LeaveNonfatal();
    EXPECT_FALSE(state.IsNonfatal());
}

TEST(InstallerStateConstruction, StartsEmptyAtTheFirstPriority)
{
    InstallerState state;
    EXPECT_EQ(state.archivePriority, 6000u);
    EXPECT_TRUE(state.shortcutFlag);
    EXPECT_EQ(state.passNumber, 0u);
    EXPECT_EQ(state.bytesWritten, 0u);
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_EQ(state.GetNonfatalDepth(), 0);
}

}  // namespace
