// The application and system folders, unique temporary folders, and launching real programs: the
// test program itself, copied into a bundle, is the launched program.
#include "Source/System/Process/Process.h"

#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace System = Tarnwick::System;

namespace {

const char kRecordVariable[] = "TARNWICK_TEST_CHILD_RECORD";  // write the argument vector to this file
const char kWaitVariable[] = "TARNWICK_TEST_CHILD_WAIT";      // then wait until this file exists

// When this program runs as a test's launched program, it does its part and ends before any test runs.
struct LaunchedRole {
    // Runs while the global launchedRole is constructed, before main. Without the record variable
    // it returns at once and the ordinary test run goes on. The orders come through the
    // environment, which leaves the argument vector free to be compared in full.
    LaunchedRole()
    {
        const char* record = getenv(kRecordVariable);
        if (!record) return;
        System::ArgumentVector arguments;
        System::GetCommandLine(&arguments);
        std::string all;
        // Ends each argument with a zero byte, which no argument can contain, so empty texts and
        // line feeds survive. SplitAtZeros undoes this.
        for (const std::string& text : arguments.Texts()) all += text + '\0';
        // The record is written under another name and then renamed, so it appears complete in one
        // step. A test that waits for the file to exist can't see half of it.
        std::string partial = std::string(record) + ".partial";
        if (FILE* file = fopen(partial.c_str(), "wb")) {
            fwrite(all.data(), 1, all.size(), file);
            fclose(file);
            rename(partial.c_str(), record);
        }
        if (const char* wait = getenv(kWaitVariable)) {
            // Gives up after 3000 waits of 10 ms, about 30 seconds, so that a copy does not linger
            // when its test fails before creating the file.
            for (int i = 0; i < 3000 && access(wait, F_OK) != 0; ++i) usleep(10000);
        }
        // Leaves without returning to the start-up code, so main is never reached and the copy
        // runs no tests of its own.
        _exit(0);
    }
} launchedRole;

// readlink writes no terminator, so the string is built from the returned length. A failure
// returns -1 and gives an empty string.
std::string ThisProgram()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// A file that can't be opened reads as an empty string, so a missing record shows up as a failed
// comparison in the test.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls up to 2000 times at 10 ms, about 20 seconds. The condition is tried before the first
// sleep, so one that already holds costs no time.
bool WaitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Every part must be ended by a zero byte, as LaunchedRole writes them: "a\0\0b\0" gives "a", ""
// and "b". An empty input gives no parts.
std::vector<std::string> SplitAtZeros(const std::string& all)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        parts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Sets an environment variable for the object's lifetime.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    // Removes the variable rather than bringing back an earlier value. Only the name's pointer is
    // kept, so the name must outlive the object; the tests pass constants and literals.
    ~ScopedVariable() { unsetenv(name_); }

private:
    const char* name_;
};

class ProcessTest : public ::testing::Test {
protected:
    ProcessTest() : folders_(temp_.Path()) {}

    // A bundle whose executable is a copy of this program. With plistName, Info.plist names the
    // executable; otherwise it is named after the bundle.
    std::string MakeBundle(const std::string& relative, const std::string& plistName = "")
    {
        // "Apps/Helper.app" becomes "Helper.app" and then "Helper". The last four characters are
        // dropped unseen, so the path must end in ".app".
        std::string name = relative.substr(relative.rfind('/') + 1);
        name = name.substr(0, name.size() - 4);
        std::string executable = plistName.empty() ? name : plistName;
        temp_.MakeFolder(relative + "/Contents/MacOS");
        // Without an Info.plist the launch has only the bundle's own name to find the executable
        // by.
        if (!plistName.empty()) {
            temp_.Write(relative + "/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "  <key>CFBundleExecutable</key>\n  <string>" +
                            plistName +
                            "</string>\n"
                            "</dict>\n</plist>\n");
        }
        CopyProgram(relative + "/Contents/MacOS/" + executable);
        return temp_.Join(relative);
    }

    // Makes a full copy because a process started through a symbolic link would be reported by the
    // kernel under the original program's path, not under the bundle's.
    void CopyProgram(const std::string& relative)
    {
        std::ifstream in(ThisProgram(), std::ios::binary);
        std::ofstream out(temp_.Join(relative), std::ios::binary);
        out << in.rdbuf();
        // Linux refuses to run a file that is still open for writing, and closing also flushes the
        // last bytes.
        out.close();
        // A file created by a stream has no execute permission, so it is added here.
        chmod(temp_.Join(relative).c_str(), 0755);
    }

    // Must stay declared before folders_, whose constructor takes this folder's path; members are
    // built in the order of declaration and destroyed in reverse.
    TarnwickTest::TempDir temp_;
    TarnwickTest::RedirectedFolders folders_;
};

TEST_F(ProcessTest, ApplicationOutsideABundleIsItsOwnBundle)
{
    char bundle[1024], folder[1024], tiny[4];
    ASSERT_TRUE(System::GetBundlePath(bundle, sizeof bundle));
    EXPECT_EQ(std::string(bundle), ThisProgram());
    ASSERT_TRUE(System::GetApplicationFolder(folder, sizeof folder));
    // The folder is the path up to and including its last slash.
    EXPECT_EQ(std::string(folder), ThisProgram().substr(0, ThisProgram().rfind('/') + 1));
    EXPECT_FALSE(System::GetBundlePath(tiny, sizeof tiny));  // never a cut path
    EXPECT_FALSE(System::GetApplicationFolder(tiny, sizeof tiny));
}

TEST_F(ProcessTest, SystemFoldersFollowTheXdgVariables)
{
    char out[1024], small[512];
    // 512 bytes are expected to be refused, while the same two calls succeed below with 1024.
    EXPECT_FALSE(System::GetSharedUserDataFolder(small, sizeof small));
    EXPECT_FALSE(System::GetTemporaryItemsFolder(small, sizeof small));

    ASSERT_TRUE(System::GetSharedUserDataFolder(out, sizeof out));
    EXPECT_EQ(std::string(out), folders_.Data());
    EXPECT_TRUE(temp_.Has("data"));

    ASSERT_TRUE(System::GetTemporaryItemsFolder(out, sizeof out));
    EXPECT_EQ(std::string(out), folders_.Cache() + "/tarnwick/TemporaryItems");
    struct stat status;
    ASSERT_EQ(stat(out, &status), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    ASSERT_TRUE(System::GetPreferencesFolder(out, sizeof out));
    EXPECT_EQ(std::string(out), folders_.Config() + "/tarnwick/Preferences");
    ASSERT_TRUE(System::GetSharedFolder(out, sizeof out));
    EXPECT_EQ(std::string(out), folders_.Shared());

    // Without the XDG variables the folders are the standard places in HOME; relative values are
    // not to be used.
    ScopedVariable relative("XDG_DATA_HOME", "relative/data");
    unsetenv("XDG_CACHE_HOME");
    // One variable is now relative and the other is gone. Both cases must lead to the default
    // below HOME, which the fixture has pointed at "home" in the temporary folder.
    ASSERT_TRUE(System::GetSharedUserDataFolder(out, sizeof out));
    EXPECT_EQ(std::string(out), temp_.Join("home/.local/share"));
    ASSERT_TRUE(System::GetTemporaryItemsFolder(out, sizeof out));
    EXPECT_EQ(std::string(out), temp_.Join("home/.cache/tarnwick/TemporaryItems"));
}

TEST_F(ProcessTest, TemporaryFoldersAreNewAndPrivate)
{
    char base[1024];
    ASSERT_TRUE(System::GetTemporaryItemsFolder(base, sizeof base));
    // "<base>/Tarnwick/<prefix>_" and eight upper-case hexadecimal digits.
    auto named = [&](const std::string& path, const std::string& prefix) {
        std::string head = std::string(base) + "/Tarnwick/" + prefix + "_";
        // The length check comes first, so the search below sees exactly eight characters after
        // the head. Lower-case digits fail it.
        if (path.size() != head.size() + 8 || path.compare(0, head.size(), head) != 0) return false;
        return path.find_first_not_of("0123456789ABCDEF", head.size()) == std::string::npos;
    };

    char first[1024], second[1024], installer[1024];
    // A null prefix stands for "Temp". Two calls in a row must give two different folders.
    ASSERT_TRUE(System::CreateTempFolder(nullptr, first, sizeof first));
    ASSERT_TRUE(System::CreateTempFolder(nullptr, second, sizeof second));
    EXPECT_TRUE(named(first, "Temp")) << first;
    EXPECT_STRNE(first, second);
    ASSERT_TRUE(System::CreateTempFolder("Installer", installer, sizeof installer));
    EXPECT_TRUE(named(installer, "Installer")) << installer;
    for (const char* path : {first, second, installer}) {
        struct stat status;
        // lstat does not follow links, so a link to a folder would fail the check that follows.
        ASSERT_EQ(lstat(path, &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u) << path;
    }

    // The part from "/tarnwick/TemporaryItems" on takes 24 + 23 = 47 characters, so 40 bytes can't
    // hold the path wherever the cache folder lies.
    char tooSmall[40];
    EXPECT_FALSE(System::CreateTempFolder(nullptr, tooSmall, sizeof tooSmall));
    // A prefix with a path in it would place the new folder outside the Tarnwick folder.
    EXPECT_FALSE(System::CreateTempFolder("../Escape", installer, sizeof installer));

    // A Tarnwick folder that others may write into is made private again.
    std::string parent = std::string(base) + "/Tarnwick";
    // chmod is not subject to the umask, so the folder really is open to everyone before the next
    // call.
    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    ASSERT_TRUE(System::CreateTempFolder(nullptr, first, sizeof first));
    struct stat status;
    ASSERT_EQ(stat(parent.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// Numbers for folder names: 0xA, 0xA, 0xB, then 0xC for ever.
uint32_t gDraws = 0;
// The counter stops at three, so it can't show a fourth draw by itself. The name ending in B does,
// because a further draw would have given C.
uint32_t DrawColliding()
{
    static const uint32_t kNumbers[] = {0xA, 0xA, 0xB};
    return gDraws < 3 ? kNumbers[gDraws++] : 0xC;
}

TEST_F(ProcessTest, ATakenNameIsNeverReusedAndAnotherIsDrawn)
{
    char base[1024], out[1024];
    ASSERT_TRUE(System::GetTemporaryItemsFolder(base, sizeof base));
    const std::string parent = std::string(base) + "/Tarnwick";
    // GetTemporaryItemsFolder makes the base only, so the Tarnwick folder has to be made here
    // before names can be occupied in it.
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    // Someone else's link where the first name would go, and their folder where the second would.
    temp_.MakeFolder("outside");
    // The number is padded to eight digits, so draws one and two, both 0xA, meet this link, and
    // the third, 0xB, finds a free name.
    ASSERT_EQ(symlink(temp_.Join("outside").c_str(), (parent + "/Temp_0000000A").c_str()), 0);

    gDraws = 0;
    ASSERT_TRUE(System::CreateTempFolderDrawing(nullptr, DrawColliding, out, sizeof out));
    EXPECT_EQ(std::string(out), parent + "/Temp_0000000B") << "the second draw hits the link again";
    EXPECT_EQ(gDraws, 3u);
    struct stat status;
    ASSERT_EQ(lstat((parent + "/Temp_0000000A").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link is left as it was";
    // rmdir removes only an empty folder, so its success proves that nothing was created inside.
    EXPECT_EQ(rmdir(temp_.Join("outside").c_str()), 0) << "nothing was made in the link's target";

    // Three taken names give up.
    gDraws = 0;
    // Temp_0000000B exists since the call above, and a source that draws nothing but 0xB meets it
    // every time.
    EXPECT_FALSE(System::CreateTempFolderDrawing(
        "Temp", [] { return uint32_t(0xB); }, out, sizeof out));
}

TEST_F(ProcessTest, ALinkInPlaceOfTheTarnwickFolderIsRefused)
{
    char base[1024], out[1024];
    ASSERT_TRUE(System::GetTemporaryItemsFolder(base, sizeof base));
    temp_.MakeFolder("planted");
    // Here the link replaces the parent folder itself, so even a fresh name below it would end up
    // in "planted".
    ASSERT_EQ(symlink(temp_.Join("planted").c_str(), (std::string(base) + "/Tarnwick").c_str()), 0);
    EXPECT_FALSE(System::CreateTempFolder(nullptr, out, sizeof out));
    EXPECT_FALSE(System::CreateTempFolder("Installer", out, sizeof out));
    std::string planted = temp_.Join("planted");
    EXPECT_EQ(rmdir(planted.c_str()), 0) << "nothing may be made in the link's target";
}

// The counter is atomic so that CountEnd may run on another thread than the test that polls it.
// CountEnd gets a plain pointer, so the object must live until the launched program has ended.
struct Finished {
    std::atomic<int> calls{0};
};

void CountEnd(void* argument) { static_cast<Finished*>(argument)->calls++; }

TEST_F(ProcessTest, LaunchedProgramGetsItsArgumentsExactly)
{
    // The two names differ on purpose: a launch that went by the bundle's name would look for
    // "Helper", which does not exist.
    std::string bundle = MakeBundle("Apps/Helper.app", "RealHelper");
    std::string record = temp_.Join("arguments");
    ScopedVariable recordTo(kRecordVariable, record);

    System::ArgumentVector arguments;
    // Texts that would change if they were joined into one line or passed through a shell: spaces,
    // a line feed, an empty argument, quotes and "$HOME".
    const std::vector<std::string> given = {"two words",     "line\nfeed",  "",    "\"quoted\" 'and' $HOME `x` ; | &",
                                            "--path=/a b/c", "-psn_0_1234", "last"};
    for (const std::string& text : given) arguments.Add(text);
    Finished finished;
    ASSERT_TRUE(System::LaunchApplication(bundle.c_str(), &arguments, CountEnd, &finished));
    // The record is read only after the exit callback, when the launched copy has finished writing
    // it.
    ASSERT_TRUE(WaitFor([&] { return finished.calls.load() == 1; })) << "the exit callback never came";
    std::vector<std::string> received = SplitAtZeros(ReadFile(record));

    // The program is the executable Info.plist names; the finder's "-psn_" argument is dropped from
    // what the launched copy reads as its command line; everything else arrives unchanged.
    std::vector<std::string> expected = {bundle + "/Contents/MacOS/RealHelper"};
    for (const std::string& text : given) {
        // A text shorter than the prefix, the empty one included, compares as different and so
        // stays in the expected list.
        if (text.compare(0, 5, "-psn_") != 0) expected.push_back(text);
    }
    EXPECT_EQ(received, expected);
    // A short pause gives a second, unwanted callback the chance to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.calls.load(), 1);
}

TEST_F(ProcessTest, LaunchesBundlesByNameAndPlainPrograms)
{
    std::string record = temp_.Join("arguments");
    ScopedVariable recordTo(kRecordVariable, record);
    std::string bundle = MakeBundle("Apps/Plain.app");  // no Info.plist: named after the bundle
    CopyProgram("tool");

    // The path is what gets launched and the program is what the copy must report as its first
    // argument. In the second row the letter case differs, yet the report must use the spelling on
    // disk.
    struct Case {
        std::string path;
        std::string program;
    } cases[] = {
        {bundle, bundle + "/Contents/MacOS/Plain"},
        {temp_.Join("APPS/plain.app"), bundle + "/Contents/MacOS/Plain"},  // letter case as the file layer
        {temp_.Join("tool"), temp_.Join("tool")},
    };
    for (const Case& c : cases) {
        // Removes the record of the previous case; a launch that wrote nothing would otherwise be
        // judged by the old file.
        unlink(record.c_str());
        Finished finished;
        ASSERT_TRUE(System::LaunchApplicationNoArgs(c.path.c_str(), CountEnd, &finished)) << c.path;
        ASSERT_TRUE(WaitFor([&] { return finished.calls.load() == 1; })) << c.path;
        EXPECT_EQ(SplitAtZeros(ReadFile(record)), std::vector<std::string>{c.program}) << c.path;
    }
}

TEST_F(ProcessTest, RefusesWhatIsNoProgram)
{
    temp_.Write("text.txt", "not a program");
    temp_.MakeFolder("Folder");
    temp_.MakeFolder("Empty.app/Contents/MacOS");
    // "Empty.app" has the folder for an executable but nothing in it, and the last entry is an
    // empty path. Each must be refused by the call itself, since no callback is given to report a
    // later failure.
    for (const std::string& path : {temp_.Join("missing"), temp_.Join("text.txt"), temp_.Join("Folder"),
                                    temp_.Join("Empty.app"), std::string()}) {
        EXPECT_FALSE(System::LaunchApplicationNoArgs(path.c_str(), nullptr, nullptr)) << path;
    }
}

TEST_F(ProcessTest, RunningApplicationsAreFoundByTheirBundle)
{
    std::string bundle = MakeBundle("Games/Game.app");
    // "Game.apple" starts with the text "Game.app", so a bare prefix comparison would take it for
    // part of the bundle. A match has to end at a path separator or at the end of the path.
    std::string sibling = temp_.Join("Games/Game.apple");
    temp_.MakeFolder("Games/Game.apple/Contents");
    std::string release = temp_.Join("release");
    ScopedVariable recordTo(kRecordVariable, temp_.Join("arguments"));
    // Keeps the launched copy alive until the test writes "release", so the questions below meet a
    // running program.
    ScopedVariable waitFor(kWaitVariable, release);

    EXPECT_FALSE(System::IsApplicationRunning(bundle.c_str()));
    Finished finished;
    ASSERT_TRUE(System::LaunchApplicationNoArgs(bundle.c_str(), CountEnd, &finished));
    // The record appears only once the copy itself is executing, so the next checks can't come too
    // early.
    ASSERT_TRUE(WaitFor([&] { return temp_.Has("arguments"); }));

    EXPECT_TRUE(System::IsApplicationRunning(bundle.c_str()));
    EXPECT_TRUE(System::IsApplicationRunning((bundle + "/Contents").c_str()));
    EXPECT_TRUE(System::IsApplicationRunning((bundle + "/Contents/MacOS/Game").c_str()));
    // Neither a different letter case nor a trailing slash may hide the match.
    EXPECT_TRUE(System::IsApplicationRunning(temp_.Join("Games/GAME.APP/").c_str()));
    EXPECT_FALSE(System::IsApplicationRunning(sibling.c_str()));
    EXPECT_FALSE(System::IsApplicationRunning((sibling + "/Contents").c_str()));
    // A folder that merely contains the bundle does not count as a running application.
    EXPECT_FALSE(System::IsApplicationRunning(temp_.Join("Games").c_str()));
    // A picture of the running programs answers the same, and keeps its answer.
    System::RunningApplications running;
    running.Take();
    EXPECT_TRUE(running.Contains((bundle + "/Contents/MacOS/Game").c_str()));
    EXPECT_TRUE(running.Contains(temp_.Join("Games/GAME.APP/").c_str()));
    EXPECT_FALSE(running.Contains(sibling.c_str()));
    EXPECT_FALSE(running.Contains(temp_.Join("Games").c_str()));

    // Creating the file ends the copy's wait. Its exit callback then marks the point from which
    // the bundle must no longer count as running.
    temp_.Write("release", "");
    ASSERT_TRUE(WaitFor([&] { return finished.calls.load() == 1; }));
    EXPECT_FALSE(System::IsApplicationRunning(bundle.c_str()));
    // The old picture still lists the ended program; only another Take replaces it.
    EXPECT_TRUE(running.Contains(bundle.c_str()));
    running.Take();
    EXPECT_FALSE(running.Contains(bundle.c_str()));
}

TEST_F(ProcessTest, InfoPlistStringsOfTheTopLevelDictionary)
{
    temp_.Write(
        "B.app/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>Nested</key>\n  <dict><key>CFBundleVersion</key><string>9.9</string></dict>\n"
        "  <key>Flag</key><true/>\n"
        "  <key>CFBundleVersion</key>\n  <string>1.2.3.4</string>\n"
        "  <key>Name</key><string>Tom &amp; Jerry</string>\n"
        "  <!-- <key>Hidden</key><string>no</string> -->\n"
        "</dict>\n</plist>\n");
    std::string bundle = temp_.Join("B.app");
    char out[64];
    ASSERT_TRUE(System::LoadBundleInfoString(bundle.c_str(), "CFBundleVersion", out, sizeof out));
    EXPECT_STREQ(out, "1.2.3.4");
    ASSERT_TRUE(System::LoadBundleInfoString(bundle.c_str(), "Name", out, sizeof out));
    EXPECT_STREQ(out, "Tom & Jerry");
    EXPECT_FALSE(System::LoadBundleInfoString(bundle.c_str(), "Flag", out, sizeof out));  // not a string
    EXPECT_FALSE(System::LoadBundleInfoString(bundle.c_str(), "Hidden", out, sizeof out));
    EXPECT_FALSE(System::LoadBundleInfoString(bundle.c_str(), "Missing", out, sizeof out));
    // "Tom & Jerry" needs twelve bytes with its terminator; the call fails rather than hand back a
    // cut value.
    char small[4];
    EXPECT_FALSE(System::LoadBundleInfoString(bundle.c_str(), "Name", small, sizeof small));

    // The string element is never closed. The call must fail although the key and the start of its
    // value can be read.
    temp_.Write("Broken.app/Contents/Info.plist", "<plist><dict><key>Name</key><string>x</dict>");
    EXPECT_FALSE(System::LoadBundleInfoString(temp_.Join("Broken.app").c_str(), "Name", out, sizeof out));
    EXPECT_FALSE(System::LoadBundleInfoString(temp_.Join("None.app").c_str(), "Name", out, sizeof out));
}

}  // namespace
