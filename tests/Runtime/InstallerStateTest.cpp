/*
 * Drives an InstallerState through opening, popping and resetting, with real folders opened as
 * archives. Each archive the fixture opens gets the next higher priority, and that number, not the
 * channel, decides which one PopArchive closes next. The fixture also keeps its own list of
 * handles, so that TearDown can close what a test leaves open. Repack targets are made-up
 * addresses, and the release callback notes them in a vector at file scope, which SetUp empties
 * before a test of the fixture runs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "fixtures/TempDir.h"

namespace {

// Addresses passed to the callback, in order of release. The callback is a plain function with no
// object to store them in, and the vector outlives each fixture, so SetUp has to clear it.
std::vector<uintptr_t> gReleased;

// Keeps the address as a number and does not dereference it, which lets tests pass values such as
// 9. It returns a warning so that its result can be told from the success given when there is no
// target.
OpResult RecordRelease(RepackTarget* target)
{
    gReleased.push_back(reinterpret_cast<uintptr_t>(target));
    return OpResult(kResultWarning, "released");
}

// Only the return value counts, not the name. It is also called on handles already closed, and
// relies on the name query failing for them.
bool IsOpen(KFileArchiveHandle archive)
{
    char name[1024];
    return KFileGetArchiveName(archive, name, sizeof name);
}

// Folders that stand for archives, opened as the archive operation opens them.
class InstallerStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gReleased.clear();
        state.SetRepackTargetRelease(&RecordRelease);
    }
    void TearDown() override
    {
        // Handles that the state has closed are still in this list, so each is probed first and
        // none is closed twice.
        for (KFileArchiveHandle archive : opened) {
            if (IsOpen(archive)) KFileCloseArchive(archive);
        }
    }
    // The archive operation raises the priority before each open.
    KFileArchiveHandle Open(int channel, const std::string& name)
    {
        temp.MakeFolder(name);
        // Raised before the open and the push, so from the starting 6000 the first archive gets
        // 6001.
        ++state.archivePriority;
        KFileArchiveHandle archive = nullptr;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a handle. After a failed open the test therefore goes on with whatever
        // handle it has.
        EXPECT_TRUE(
            KFileOpenArchive(temp.Join(name).c_str(), static_cast<int32_t>(state.archivePriority), 0, &archive));
        opened.push_back(archive);
        state.PushArchive(channel, archive);
        return archive;
    }
    // Declared first and so destroyed last: the folders are still there while TearDown closes the
    // archives in them.
    TarnwickTest::TempDir temp;
    std::vector<KFileArchiveHandle> opened;
    InstallerState state;
};

TEST_F(InstallerStateTest, PopClosesTheArchiveOpenedLastAcrossBothChannels)
{
    KFileArchiveHandle a = Open(0, "A");  // priority 6001
    KFileArchiveHandle b = Open(1, "B");  // priority 6002
    KFileArchiveHandle c = Open(0, "C");  // priority 6003
    EXPECT_EQ(state.GetArchiveStack(0).back().priority, 6003u);
    // The tops of the two stacks are C with 6003 and B with 6002, so C goes first. After that B's
    // 6002 beats A's 6001, although A is on channel 0.
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_FALSE(IsOpen(c));
    EXPECT_TRUE(IsOpen(b));
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_FALSE(IsOpen(a));
    const OpResult unbalanced = state.PopArchive();
    EXPECT_EQ(unbalanced.code, kResultError);
    EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
}

TEST_F(InstallerStateTest, NullHandlePopsWithoutClosing)
{
    KFileArchiveHandle kept = Open(0, "Kept");
    state.PushArchive(1, nullptr);
    // This push bypasses Open, so the priority was not raised for it. Setting 7000 puts the entry
    // above Kept's 6001 and makes it the one that is popped.
    state.GetArchiveStack(1).back().priority = 7000;
    EXPECT_EQ(state.PopArchive().code, kResultSuccess);
    EXPECT_TRUE(state.GetArchiveStack(1).empty());
    EXPECT_TRUE(IsOpen(kept));
}

TEST_F(InstallerStateTest, FailedCloseIsAnErrorAndTheEntryIsGone)
{
    // An archive closed behind the state's back: its handle is no longer valid.
    KFileArchiveHandle gone = Open(0, "Gone");
    ASSERT_TRUE(KFileCloseArchive(gone));
    const OpResult result = state.PopArchive();
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "<Error" + std::to_string(KFILE_ERROR_INVALID_HANDLE) +
                                  "Closing<unknown>> <ContactTechSupport> (InstallerState::PopArchive)");
    // The entry is dropped even though the close failed, so a later pop does not meet the same
    // dead handle again.
    EXPECT_TRUE(state.GetArchiveStack(0).empty());
}

// There are two scopes: ResetPass clears archives, target, discs, paths, priority and pass number,
// while Reset also clears the folders, uninstall lines, byte count and nonfatal state.
TEST_F(InstallerStateTest, ResetPassClearsThePassAndKeepsTheRun)
{
    state.installFolder = "\\Games\\Emberfall\\";
    state.uninstallFolder = "\\Games\\Emberfall\\Uninstall\\";
    state.uninstallLines.push_back("<remove_registry_key />");
    state.bytesWritten = 8192;
    state.EnterNonfatal();
    KFileArchiveHandle a = Open(0, "A");
    KFileArchiveHandle b = Open(1, "B");
    KFileArchiveHandle c = Open(0, "C");
    ASSERT_TRUE(KFileCloseArchive(b));  // a failed close is dropped and the reset goes on
    state.SetRepackTarget(reinterpret_cast<RepackTarget*>(uintptr_t(9)));
    state.AddDisc({"EMBERFALL", "Install.KEG", "Emberfall Disc 1"});
    state.sourcePath = "s";
    state.basePath = "b";
    state.targetPath = "t";
    state.passNumber = 2;

    state.ResetPass();
    // B, with 6002, lies between C and A in closing order, so A being closed shows that the
    // failure at B did not stop the loop.
    EXPECT_FALSE(IsOpen(a));
    EXPECT_FALSE(IsOpen(c));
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

    // The flag starts as true, so it is turned off here to make its return by Reset visible.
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
    // The target is forgotten although its release gave a warning, so it cannot be released a
    // second time.
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_EQ(gReleased, (std::vector<uintptr_t>{4}));
}

// The state is a depth, not a flag: after two enters, one leave still keeps it nonfatal.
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

// Uses no fixture, so nothing has been set on the object before its defaults are read.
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
