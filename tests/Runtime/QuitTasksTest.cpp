/*
 * Runs the installer's quit tasks and checks what they start, save and record for deletion.
 * PerformQuitTasks starts the program set for shutdown, writes out the registry emulation and
 * records the temporary data; the deletion itself is a separate, later call to
 * InstallerDeleteQuitPaths. The launch path, the deletion list and the temporary data folder are
 * shared by the whole process, so a test has to delete what was recorded, and TearDown clears the
 * path and makes the folder again. Problems are read from the scripted front end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Shared/KRegCompat/KRegCompat.h"
#include "Source/System/File/File.h"
#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::RedirectedFolders;
using TarnwickTest::TempDir;

// Gives the list's size when the path is not in it, so an ordering check means something only once
// both paths are known to be present.
std::size_t IndexOf(const std::vector<std::string>& list, const std::string& path)
{
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), path) - list.begin());
}

class QuitTasksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerSetFrontEnd(&frontEnd_);
        GetLocalizationTable().SetSymbol("CouldntOpenFile%s", "Couldn't open %s.");
        GetLocalizationTable().SetSymbol("UnableToLoadData", "Unable to load data");
        GetLocalizationTable().SetSymbol("OK", "OK");
    }
    void TearDown() override
    {
        // A path left set would be started again by the next test's quit tasks.
        SetLaunchOnShutdownPath("");
        GetLocalizationTable().Clear();
        InstallerSetFrontEnd(nullptr);
        // The deletion took the shared temporary data folder; later tests of this program use it.
        mkdir(ToNativePath(folder_).c_str(), 0700);
    }

    // Deletes what the quit tasks recorded, as the application does last.
    void DeleteRecorded()
    {
        InstallerDeleteQuitPaths();
        EXPECT_FALSE(Tarnwick::File::Exists(ToNativePath(folder_).c_str()));
    }

    ScriptedFrontEnd frontEnd_;
    // Ends in a backslash, so names are appended to it directly, both here and in its slash form.
    const std::string folder_ = GetTemporaryDataFolder();
};

TEST_F(QuitTasksTest, TheTemporaryDataIsRecordedContentsFirstAndLinksAreNotFollowed)
{
    TempDir temp;
    RedirectedFolders folders(temp.Path());
    temp.Write("outside/keep.txt", "keep");
    const std::string native = ToNativePath(folder_);
    ASSERT_EQ(mkdir((native + "Sounds").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((native + "Sounds/Deep").c_str(), 0700), 0);
    for (const char* file : {"Localization.xml", "Sounds/Click.wav", "Sounds/Deep/x"}) {
        FILE* out = std::fopen((native + file).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fclose(out);
    }
    // This link leads out of the temporary data. It must be recorded itself, but nothing behind it
    // may be recorded or deleted.
    ASSERT_EQ(symlink(temp.Join("outside").c_str(), (native + "Sounds/Elsewhere").c_str()), 0);
    // Gives the registry emulation something to write, so that the preferences file checked below
    // has to appear.
    KRegSaveDword("QuitTasksTest", "Flushed", 1, 7);

    // A program that cannot be started is reported and the quit goes on.
    SetLaunchOnShutdownPath(ToInternalPath(temp.Join("No Such Launcher.app")));
    PerformQuitTasks();
    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"Unable to load data", "OK", "(null)"}));
    ASSERT_EQ(calls[0].messages.size(), 1u);
    EXPECT_EQ(calls[0].messages[0].code, kResultError);
    EXPECT_EQ(calls[0].messages[0].message, "Couldn't open " + temp.Join("No Such Launcher.app") + ".");

    // The registry emulation was written out.
    EXPECT_TRUE(temp.Has("config/tarnwick/Preferences/com.tarnwick.QuitTasksTest.prefs"));

    const std::vector<std::string> list = InstallerGetDeleteOnQuitList();
    const std::vector<std::string> expected = {
        folder_ + "Localization.xml",
        folder_ + "Sounds",
        folder_ + "Sounds\\Click.wav",
        folder_ + "Sounds\\Deep",
        folder_ + "Sounds\\Deep\\x",
        folder_ + "Sounds\\Elsewhere",
        folder_,
    };
    // Neighbours in a folder may be listed in any order, so the contents are compared sorted. The
    // order that matters, contents before their folder, is checked separately on the unsorted
    // list.
    std::vector<std::string> sortedList = list;
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedList.begin(), sortedList.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedList, sortedExpected);
    ASSERT_FALSE(list.empty());
    // The temporary folder itself comes last, as it can be removed only after everything in it.
    EXPECT_EQ(list.back(), folder_);
    EXPECT_LT(IndexOf(list, folder_ + "Sounds\\Deep\\x"), IndexOf(list, folder_ + "Sounds\\Deep"));
    EXPECT_LT(IndexOf(list, folder_ + "Sounds\\Deep"), IndexOf(list, folder_ + "Sounds"));
    EXPECT_LT(IndexOf(list, folder_ + "Sounds\\Elsewhere"), IndexOf(list, folder_ + "Sounds"));

    DeleteRecorded();
    EXPECT_EQ(temp.Read("outside/keep.txt"), "keep");
}

TEST_F(QuitTasksTest, TheLaunchAtQuitProgramIsStarted)
{
    TempDir temp;
    RedirectedFolders folders(temp.Path());
    // The semicolon, blank and quotes in the name would break a shell command, so the program must
    // be started by its exact path. The script writes its argument count, and "0" shows that the
    // name was not split into arguments.
    temp.Write("Launcher; \"one\".app/Contents/MacOS/Launcher; \"one\"",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" > \"" + temp.Join("ran.part") + "\" && mv \"" + temp.Join("ran.part") +
                   "\" \"" + temp.Join("ran") + "\"\n");
    ASSERT_EQ(chmod(temp.Join("Launcher; \"one\".app/Contents/MacOS/Launcher; \"one\"").c_str(), 0755), 0);

    SetLaunchOnShutdownPath(ToInternalPath(temp.Join("Launcher; \"one\".app")));
    PerformQuitTasks();
    // The quit does not have to wait for the program, so its result is polled for up to five
    // seconds. The script moves the finished file into place, so a half-written one is not read.
    for (int i = 0; i < 500 && !temp.Has("ran"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(temp.Read("ran"), "0\n");
    EXPECT_TRUE(frontEnd_.Calls().empty());
    EXPECT_EQ(InstallerGetDeleteOnQuitList().back(), folder_);
    DeleteRecorded();
}

}  // namespace
