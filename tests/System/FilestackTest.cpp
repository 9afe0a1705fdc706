// The layer stack: how it is built, how layers inherit slots, how inner operations reach the top, and
// what is left after shutdown.
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/File.h"
#include "Source/System/File/Filestack_Posix.h"

#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace File = Tarnwick::File;
namespace Filestack = Tarnwick::Filestack;

using TarnwickTest::Fault;
using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

// Checks the mapping from operation code to slot index that layer tables are filled and read by.
TEST(Filestack, SlotsFollowTheOperationCodes)
{
    // Codes step by four from kFirstOperation, as the loop in the next test also assumes, so slot
    // 17 is kFirstOperation + 68 and slot 28 is kFirstOperation + 112.
    EXPECT_EQ(Filestack::SlotIndex(Filestack::kSetWorkingDirectory), 0u);
    EXPECT_EQ(Filestack::SlotIndex(Filestack::kOpen), 17u);
    EXPECT_EQ(Filestack::SlotIndex(Filestack::kShutdown), 28u);
    // A code without a slot gives kSlotCount, one past the last valid index, so a caller has to
    // compare the result before using it as an index.
    EXPECT_EQ(Filestack::SlotIndex(124), Filestack::kSlotCount);
    EXPECT_EQ(Filestack::SlotIndex(10), Filestack::kSlotCount);
    EXPECT_EQ(Filestack::SlotIndex(4), Filestack::kSlotCount);
}

// Calls each slot of the bottom layer directly, with no stack in between. Every one must be
// callable with a request that carries just its operation code; shutdown is the single operation
// that succeeds there.
TEST(Filestack, DefaultLayerFailsWithoutAnErrorAndShutsDownCleanly)
{
    const Filestack::Layer* layer = Filestack::GetDefaultLayer();
    for (uint32_t i = 0; i < Filestack::kSlotCount; ++i) {
        uint32_t operation = Filestack::kFirstOperation + 4 * i;
        Filestack::Request request(operation);
        // The marker is set again on each pass, so a slot that changed the last error is reported
        // under its own operation and cannot affect the next one.
        File::SetLastError(12345);
        // The accessor hands out a const layer while slot functions take a mutable one, hence the
        // cast.
        bool result = layer->slots[i](const_cast<Filestack::Layer*>(layer), &request);
        EXPECT_EQ(result, operation == Filestack::kShutdown) << operation;
        EXPECT_EQ(File::GetLastError(), 12345) << operation;
    }
}

// Before the first file call the top is a setup layer, with an id that is neither the Posix nor
// the default one. File::Exists makes the stack build itself, after which it must be exactly
// Posix, then default, then null.
TEST(Filestack, FirstCallBuildsTheStackWithThePosixLayerOnTop)
{
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // layers pushed by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so this really is the first call.
    EXPECT_EXIT(
        {
            Filestack::Layer* before = Filestack::GetTop();
            bool setup = before && before->id != Tarnwick::Posix::GetLayer()->id &&
                         before->id != Filestack::GetDefaultLayer()->id;
            uint32_t type = File::Exists("/");
            Filestack::Layer* top = Filestack::GetTop();
            bool built = top && top->id == Tarnwick::Posix::GetLayer()->id && top->next &&
                         top->next->id == Filestack::GetDefaultLayer()->id && !top->next->next;
            std::exit(setup && type == File::kPathDirectory && built ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs in a child process because shutdown leaves no stack for the tests that follow. A handle
// opened beforehand is kept, so operations on an old handle and on plain paths are both tried with
// no layers left.
TEST(Filestack, AfterShutdownEveryFunctionFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees only the exit code, so the results are joined with && into one flag. Start
    // values such as count = 3 prove that a failing call still writes its output.
    EXPECT_EXIT(
        {
            TempDir temp;
            temp.Write("a", "abc");
            std::string a = temp.Join("a");
            File::Handle* handle = nullptr;
            bool opened = File::Open(a.c_str(), File::kOpenRead | File::kOpenExisting, &handle);
            File::Shutdown();
            bool ok = opened && Filestack::GetTop() == nullptr;
            File::Handle* other = nullptr;
            char buffer[64];
            uint32_t count = 3;
            ok = ok && !File::Open(a.c_str(), File::kOpenRead | File::kOpenExisting, &other) && !other;
            ok = ok && !File::Read(handle, buffer, 0, &count) && count == 0;
            ok = ok && File::Exists(a.c_str()) == 0 && !File::FileExists(a.c_str());
            ok = ok && File::GetHandleInfo(handle)->size == ~uint64_t(0);
            ok = ok && File::GetFreeSpace("/") == 0 && File::GetRootLength("/x") == 0;
            ok = ok && !File::IsAbsolutePath("/x") && !File::Delete(a.c_str());
            ok = ok && !File::MakeAbsolutePath("x", buffer, sizeof buffer, 0);
            ok = ok && !File::CreateDirectory(temp.Join("d").c_str(), 1) && !File::Move(a.c_str(), "b");
            ok = ok && !File::Close(handle);
            File::Shutdown();  // twice is harmless
            std::exit(ok && temp.Has("a") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A layer that fills only the path-type slot: it reports every path as a folder while enabled, so the
// test can see which requests reach it.
bool gClaimFolders = false;
// Counts every request that enters ClaimFolder, whether it is answered there or passed down.
int gPathTypeCalls = 0;

// While the flag is set the request ends here and the layers below never see it. Otherwise it goes
// on through PassBelow, with the same address that serves as this layer's id.
bool ClaimFolder(Filestack::Layer* layer, Filestack::Request* request)
{
    ++gPathTypeCalls;
    if (gClaimFolders) {
        // The answer travels in the caller's info structure; the return value tells only whether
        // the operation succeeded.
        request->info->type = File::kPathDirectory;
        return true;
    }
    return TarnwickTest::PassBelow(layer, &gClaimFolders, request);
}

}  // namespace

TEST(Filestack, PushedLayerInheritsTheSlotsItLeavesEmpty)
{
    // Static storage starts the table with all slots null, and the flag next to it prevents a
    // second push when the tests are repeated in one process.
    static Filestack::Layer table = {};
    static bool pushed = false;
    if (!pushed) {
        // The address of a static variable serves as the id, since no other object in the process
        // can have it.
        table.id = &gClaimFolders;
        table.slots[Filestack::SlotIndex(Filestack::kPathType)] = ClaimFolder;
        Filestack::Push(&table);
        pushed = true;
    }
    Filestack::Layer* top = Filestack::GetTop();
    // An assertion, because the lines below read the slots of this layer and of the one under it.
    ASSERT_EQ(top->id, &gClaimFolders);
    EXPECT_NE(&table, top) << "the table is copied onto the heap";
    // An inherited slot holds the lower layer's function itself, so an operation this layer does
    // not handle needs no forwarding function.
    for (uint32_t i = 0; i < Filestack::kSlotCount; ++i) {
        if (i == Filestack::SlotIndex(Filestack::kPathType))
            EXPECT_EQ(top->slots[i], ClaimFolder);
        else
            EXPECT_EQ(top->slots[i], top->next->slots[i]) << i;
    }

    TempDir temp;
    temp.Write("file", "x");
    std::string file = temp.Join("file");
    gClaimFolders = true;
    // The path is an ordinary file, so a folder answer can only have come from the pushed layer.
    EXPECT_EQ(File::Exists(file.c_str()), File::kPathDirectory);
    // Creating a folder checks for an existing one through the top layer: the claim makes it succeed
    // without making anything.
    EXPECT_TRUE(File::CreateDirectory(temp.Join("nothing").c_str(), 0));
    EXPECT_FALSE(temp.Has("nothing"));
    // The test leaves its layer in the stack, so clearing the flag is what returns path types to
    // normal, here and for later tests.
    gClaimFolders = false;
    EXPECT_EQ(File::Exists(file.c_str()), File::kPathFile);
    EXPECT_GT(gPathTypeCalls, 0);
}

// A rename cannot cross file systems, so this move has to copy the file and then delete the
// source. Both steps must enter at the top of the stack, where the fault layer can count them.
TEST(Filestack, InnerOperationsOfAMoveGoThroughTheTop)
{
    TempDir here;
    std::string other = TempDir::OtherDeviceBase();
    if (other.empty()) GTEST_SKIP() << "no second file system to move across";
    TempDir there(other);
    here.Write("a", "payload");
    // With an nth of 0 the fault only counts: the move below succeeds although both faults are
    // armed.
    ScopedFault copies(Filestack::kCopy, 0);
    ScopedFault deletes(Filestack::kDelete, 0);
    ASSERT_TRUE(File::Move(here.Join("a").c_str(), there.Join("a").c_str()));
    EXPECT_EQ(copies.Calls(), 1u);
    EXPECT_EQ(deletes.Calls(), 1u);
    EXPECT_EQ(there.Read("a"), "payload");
    EXPECT_FALSE(here.Has("a"));
}

TEST(Filestack, FaultLayerFailsTheChosenCallOnly)
{
    TempDir temp;
    temp.Write("a", "1");
    temp.Write("b", "2");
    temp.Write("c", "3");
    {
        // The second delete is chosen: a passes, b fails with the given code, c passes, which
        // makes three calls and one failure. Leaving the block disarms the fault.
        ScopedFault fault(Filestack::kDelete, 2, File::kErrorPosixBase + 16);
        EXPECT_TRUE(File::Delete(temp.Join("a").c_str()));
        EXPECT_FALSE(File::Delete(temp.Join("b").c_str()));
        EXPECT_EQ(File::GetLastError(), File::kErrorPosixBase + 16);
        EXPECT_TRUE(File::Delete(temp.Join("c").c_str()));
        EXPECT_EQ(fault.Calls(), 3u);
        EXPECT_EQ(fault.Failures(), 1u);
    }
    EXPECT_FALSE(temp.Has("a"));
    // The failed call never removed the file, so b is still there for the delete after the block.
    EXPECT_TRUE(temp.Has("b"));
    EXPECT_FALSE(temp.Has("c"));
    EXPECT_TRUE(File::Delete(temp.Join("b").c_str())) << "a disarmed fault passes everything";

    Fault byPath;
    byPath.operation = Filestack::kOpen;
    byPath.nth = 1;
    // Together with nth = 1 this fails every matching open from the first on, so both tries at the
    // locked file fail, while the other path opens normally.
    byPath.everyAfter = true;
    byPath.pathPart = "/locked";
    temp.Write("locked", "x");
    temp.Write("free", "y");
    ScopedFault fault(byPath);
    File::Handle* handle = nullptr;
    EXPECT_FALSE(File::Open(temp.Join("locked").c_str(), File::kOpenRead, &handle));
    EXPECT_FALSE(File::Open(temp.Join("locked").c_str(), File::kOpenRead, &handle));
    ASSERT_TRUE(File::Open(temp.Join("free").c_str(), File::kOpenRead, &handle));
    File::Close(handle);
    EXPECT_EQ(fault.Failures(), 2u);
}

TEST(FileErrors, EachThreadHasItsOwnLastErrorAndStack)
{
    File::SetLastError(File::kErrorWrite);
    File::PostError(5, "main thread", File::kSourceFile);
    Tarnwick::ErrorStack::Record* mine = File::GetErrorStack();
    // Starts at -1 so that the 0 expected later must have been read in the worker.
    int32_t otherError = -1;
    bool otherStackEmpty = false;
    std::string otherText;
    std::thread([&] {
        otherError = File::GetLastError();
        otherStackEmpty = File::GetErrorStack() == nullptr;
        File::SetLastError(File::kErrorOpen);
        File::PostError(7, "worker", File::kSourceArchive);
        // The text is copied while the worker still runs, because the record belongs to that
        // thread's own stack.
        otherText = File::GetErrorStack()->text;
    }).join();
    EXPECT_EQ(otherError, 0);
    EXPECT_TRUE(otherStackEmpty);
    EXPECT_EQ(otherText, "worker");
    EXPECT_EQ(File::GetLastError(), File::kErrorWrite);
    // Compares addresses before mine is read again: the worker's post must not have replaced this
    // thread's record.
    ASSERT_EQ(File::GetErrorStack(), mine);
    EXPECT_STREQ(mine->text, "main thread");
    EXPECT_EQ(mine->source, File::kSourceFile);

    // PostError leaves the last error alone; a null text posts an empty one.
    File::PostError(9, nullptr, File::kSourceTransport);
    EXPECT_EQ(File::GetLastError(), File::kErrorWrite);
    EXPECT_STREQ(File::GetErrorStack()->text, "");
    EXPECT_EQ(File::GetErrorStack()->code, 9);

    // Replacing the stack frees the old one; setting the same one keeps it.
    Tarnwick::ErrorStack::Record* fresh = Tarnwick::ErrorStack::Push(nullptr, 1, "fresh", 1);
    File::SetErrorStack(fresh);
    EXPECT_EQ(File::GetErrorStack(), fresh);
    // Setting the record that is already in place must not free it; its text is read next to show
    // that it is still alive.
    File::SetErrorStack(fresh);
    EXPECT_STREQ(File::GetErrorStack()->text, "fresh");
    EXPECT_FALSE(File::GetSpecialModeFlag());
}
