/*
 * Exercises the installer's platform functions for folder lookup, system version, install
 * location, shortcuts, notification, registry paths and deletion at quit, mostly against real
 * files in a temporary folder. Inputs reach them through process-wide state: environment
 * variables, the product and localization tables, the reported system version and the registry
 * emulation. Tests that change this state put it back or clear it before they end. Injected faults
 * make chosen file operations fail, and the install location, which is worked out once per
 * process, is asked for in forked children. Expected paths use the backslash form from
 * ToInternalPath, where a trailing backslash marks a folder.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/AliasRecord.h"
#include "Platform/Gestalt.h"
#include "Shared/KRegCompat/KRegCompat.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::Fault;
using TarnwickTest::RedirectedFolders;
using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

// Gives the text stored in a link without following it, or an empty string when the path is
// missing or is no link. readlink writes no ending NUL, so the string is built from the returned
// length.
std::string LinkTarget(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// Sets an environment variable for the object's lifetime (unset when value is null).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the variable changes, because setenv may invalidate the
        // pointer getenv returned. had_ tells a variable that was unset from one that was set to
        // an empty string.
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores the earlier state, removing the variable again if it did not exist before. Two
    // objects for the same name must end in reverse order, as locals do, or the wrong value is
    // left behind.
    ~ScopedVariable()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// The settings file is rewritten between calls and the answer follows it, so the desktop folder
// must be looked up on each call and not remembered.
TEST(PlatformFunctionsTest, DesktopFolderAsTheDesktopNamesIt)
{
    TempDir temp;
    RedirectedFolders folders(temp.Path());
    const std::string home = temp.Join("home");
    temp.MakeFolder("home/Desktop");
    temp.MakeFolder("home/Bureau");
    temp.MakeFolder("elsewhere");
    temp.MakeFolder("config");

    {
        // Unset here, so that a value inherited from the session running the tests cannot decide
        // the answer. With no settings file yet, the answer is Desktop in the home folder.
        ScopedVariable desktop("XDG_DESKTOP_DIR", nullptr);
        EXPECT_EQ(InstallerGetDesktopFolder(), ToInternalPath(home + "/Desktop") + "\\");
        temp.Write("config/user-dirs.dirs", "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                            "  XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
        // The entry is found behind a comment, another folder's entry and leading blanks, and
        // $HOME in its value is expanded.
        EXPECT_EQ(InstallerGetDesktopFolder(), ToInternalPath(home + "/Bureau") + "\\");
        temp.Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + temp.Join("elsewhere") + "/\"\n");
        // The value ends in a slash, yet the answer must end in one backslash and not two.
        EXPECT_EQ(InstallerGetDesktopFolder(), ToInternalPath(temp.Join("elsewhere")) + "\\");
        temp.Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Missing\"\n");
        // A named folder that does not exist gives an empty answer. There is no fall back to
        // home/Desktop, although that folder exists.
        EXPECT_EQ(InstallerGetDesktopFolder(), "");
    }
    // The settings file still names the missing folder at this point, so a good answer shows that
    // the environment variable wins over the file.
    ScopedVariable desktop("XDG_DESKTOP_DIR", temp.Join("elsewhere").c_str());
    EXPECT_EQ(InstallerGetDesktopFolder(), ToInternalPath(temp.Join("elsewhere")) + "\\");
    EXPECT_EQ(InstallerGetSystemFolder(), "\\System\\");
}

// The lowest version is read as hexadecimal, with or without 0x. Read as decimal, "1039" would be
// 0x40f and system 0x1038 would pass; read as hexadecimal it is refused, while 0x1039 itself is
// accepted. A product that names no version, or one that cannot be read, sets no limit.
TEST(PlatformFunctionsTest, SupportedSystemFromTheProductsLowestVersion)
{
    ProductSymbolTable& product = GetProductSymbolTable();
    struct Case {
        const char* lowest;  // null: the product names none
        int32_t system;
        bool supported;
    };
    const Case cases[] = {
        {"1039", 0x1039, true},    {"1039", 0x1038, false}, {"1039", 0x1068, true},
        {"0x1040", 0x1039, false}, {nullptr, 0x1000, true}, {"not a version", 0x1000, true},
    };
    for (const Case& c : cases) {
        // Cleared for each case, or the case without a version would be judged by the one set
        // before it.
        product.Clear();
        if (c.lowest != nullptr) product.SetSymbol("MacOS_SupportedOS", c.lowest);
        Platform::SetReportedSystemVersion(c.system);
        EXPECT_EQ(InstallerIsSupportedOS(), c.supported) << (c.lowest ? c.lowest : "(none)") << " on " << c.system;
    }
    // The reported version belongs to the process, so the default has to be put back for later
    // tests.
    Platform::SetReportedSystemVersion(Platform::kReportedSystemVersion);
    product.Clear();
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same empty list as an empty folder. Names come in
    // the order readdir gives them, which is not sorted, so a comparison of several names needs a
    // sort first.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Changes ASCII letters only and leaves other bytes as they are, so "Games/" becomes "gAMES/" and
// UTF-8 text stays valid.
std::string SwapCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The probe finds out whether a folder is writable by creating a folder inside it and removing
// that again. The listings check that its own folder is gone and that one it did not make
// survives.
TEST(PlatformFunctionsTest, WritableProbeLeavesNothingAndNeverRemovesWhatWasThere)
{
    TempDir temp;
    const std::string folder = temp.Path() + "/";
    EXPECT_TRUE(InstallerIsFolderWritable(folder));
    EXPECT_TRUE(Entries(temp.Path()).empty());
    EXPECT_FALSE(InstallerIsFolderWritable(temp.Join("missing") + "/"));

    // The first name the generator gives from 0 is taken by a folder of someone else's.
    InstallerSeedRandom(0);
    // This must be the exact name the probe tries first after the seeding above. The probe then
    // has to move on to another name and still succeed. If the generator or the name's format
    // changes, this text must change with it, or no collision takes place.
    temp.MakeFolder("Tarnwick Installer Temporary - 0000d3dc");
    EXPECT_TRUE(InstallerIsFolderWritable(folder));
    EXPECT_EQ(Entries(temp.Path()), (std::vector<std::string>{"Tarnwick Installer Temporary - 0000d3dc"}));

    // A taken name leads to another try, but a refused creation must end the probe with false.
    // Fired confirms that the answer came from the injected failure.
    ScopedFault refused(Tarnwick::Filestack::kCreateDirectory, 1);
    EXPECT_FALSE(InstallerIsFolderWritable(folder));
    EXPECT_TRUE(refused.Fired());
}

// The answer is kept for the process: a case that asks in this process would leave its answer to
// every later case, so each asks in a child of its own. A child's failed expectations fail its exit.
void InChild(const std::function<void()>& body)
{
    // Output still buffered here would be copied into the child by fork and printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        body();
        fflush(nullptr);
        // _exit keeps the child from returning into the test runner and running the remaining
        // tests a second time. It does not flush stdio, hence the flush before it. HasFailure also
        // counts failures the test had before the fork, so call this before other expectations.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // The starting value does not read as a normal exit, so a waitpid that fails also fails the
    // expectation.
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's expectations failed (above)";
}

TEST(PlatformFunctionsTest, BaseInstallLocationFallsBackToTheHomeFolder)
{
    // The temporary folder is made and destroyed inside the body, so the child cleans up after
    // itself before it leaves through _exit.
    InChild([] {
        TempDir temp;
        RedirectedFolders folders(temp.Path());
        GetProductSymbolTable().SetSymbol("MacOS_BaseInstallLocation", ToInternalPath(temp.Join("missing")) + "\\");
        // Fails directory creation from the first match onward, but only for paths holding the
        // probe's name, so that other folders can still be made.
        Fault everyProbe;
        everyProbe.operation = Tarnwick::Filestack::kCreateDirectory;
        everyProbe.everyAfter = true;
        everyProbe.pathPart = "Tarnwick Installer Temporary - ";
        ScopedFault refused(everyProbe);
        // The home folder is returned although a probe in it would fail too: it is the last resort
        // and is taken without probing, which the failure count below confirms.
        EXPECT_EQ(InstallerGetBaseInstallLocation(), ToInternalPath(temp.Join("home")) + "\\");
        // Worked out once: the first answer stays.
        GetProductSymbolTable().SetSymbol("MacOS_BaseInstallLocation", ToInternalPath(temp.Path()) + "\\");
        EXPECT_EQ(InstallerGetBaseInstallLocation(), ToInternalPath(temp.Join("home")) + "\\");
        // Only the configured folder was probed: no game folder is known here.
        EXPECT_EQ(refused.Failures(), 1u);
        GetProductSymbolTable().Clear();
    });
}

// Asks for the location in a forked child and brings the text back through a pipe, since memory
// the child changes is not seen by the parent. Failures come back as bracketed texts that match no
// expected path, so the caller's comparison reports them.
std::string BaseInstallLocationInChild(const char* configured, const std::string& bootstrap)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "(no pipe)";
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // The child inherits the parent's table, so it is emptied before the case's own value goes
        // in.
        GetProductSymbolTable().Clear();
        if (configured != nullptr) GetProductSymbolTable().SetSymbol("MacOS_BaseInstallLocation", configured);
        SetBootstrapPath(bootstrap);
        const std::string answer = InstallerGetBaseInstallLocation();
        const ssize_t written = write(pipeEnds[1], answer.data(), answer.size());
        // Leaving through _exit runs no destructors, so the child's copy of the caller's TempDir
        // is not destroyed and the folder stays for the parent. A short write is turned into a
        // failing exit code.
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    // The parent must close its own writing end, or the read loop below would never see the end of
    // the data and would wait forever.
    close(pipeEnds[1]);
    std::string answer;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = -1;
    // Waiting comes after the pipe is drained. In the other order, a child blocked on a full pipe
    // and a parent waiting for its exit would hold each other up.
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "(child failed)";
}

TEST(PlatformFunctionsTest, BaseInstallLocationIsTheGamesParentOrTheHomeFolderNeverASystemFolder)
{
    // Run as root (as CI runs) "/" and "/usr/local" are writable: neither may become the answer.
    TempDir temp;
    RedirectedFolders folders(temp.Path());
    temp.MakeFolder("Games/Emberfall");
    temp.MakeFolder("Apps");
    const std::string home = ToInternalPath(temp.Join("home")) + "\\";
    const std::string games = ToInternalPath(temp.Join("Games")) + "\\";
    const std::string gameFolder = games + "Emberfall\\";
    // Kept in a named string because the case table holds only a pointer into it.
    const std::string apps = ToInternalPath(temp.Join("Apps")) + "\\";
    struct Case {
        const char* configured;  // null: the product names none
        std::string bootstrap;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "", home},
        {nullptr, gameFolder, games},
        {"\\", "", home},
        {"\\usr\\local\\", gameFolder, games},
        {apps.c_str(), gameFolder, apps},
        // A game installed straight in a system folder has no parent to offer.
        {nullptr, "\\usr\\Emberfall\\", home},
        {nullptr, "\\Emberfall\\", home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configured ? c.configured : "(none)") + " / " + c.bootstrap);
        EXPECT_EQ(BaseInstallLocationInChild(c.configured, c.bootstrap), c.expected);
    }
    // Games was offered as an answer in several cases, and none of them may leave a probe folder
    // in it.
    EXPECT_TRUE(Entries(temp.Join("Games")) == std::vector<std::string>{"Emberfall"});
}

// The check gives one of three results: success, a warning for a volume that tells case apart, or
// an error for system folders and for folders that cannot be examined.
TEST(PlatformFunctionsTest, InstallLocationChecks)
{
    TempDir temp;
    temp.MakeFolder("Games");
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    GetLocalizationTable().SetSymbol("CantInstall%sOnCaseSensitiveVolume", "%s needs a volume that ignores case.");

    // An empty path is accepted and is not treated as the root folder.
    EXPECT_EQ(InstallerCanInstallToPath("").code, kResultSuccess);
    // System folders are recognised in backslash form, in slash form and behind "..". In the last
    // path the first ".." cancels Games and the others climb out of the temporary folder; extra
    // ones at the root stay there, so it ends in /etc.
    const std::string systemPaths[] = {"\\System\\Library\\Emberfall\\", "/usr/games/Emberfall/",
                                       temp.Join("Games/../../../../../../etc/Emberfall")};
    for (const std::string& path : systemPaths) {
        const OpResult refused = InstallerCanInstallToPath(path);
        EXPECT_EQ(refused.code, kResultError) << path;
        // The table has no text for this message, so its name comes back in angle brackets.
        EXPECT_EQ(refused.message, "<CannotInstallInSystemDirectory>") << path;
    }

    // Folders that do not exist yet are judged by their nearest existing parent.
    const std::string planned = ToInternalPath(temp.Join("Games/Emberfall/Data")) + "\\";
    EXPECT_EQ(InstallerCanInstallToPath(planned).code, kResultSuccess);

    {
        // A volume that tells names apart by their case: the folder is not found under its swapped name.
        Fault caseSensitive;
        caseSensitive.operation = Tarnwick::Filestack::kPathType;
        caseSensitive.everyAfter = true;
        // Only lookups under the swapped name fail. The real path is still found, so the check
        // gets as far as comparing the two, and the same location that passed above now draws a
        // warning.
        caseSensitive.pathPart = SwapCase(temp.Join("Games/"));
        ScopedFault volume(caseSensitive);
        const OpResult warned = InstallerCanInstallToPath(planned);
        EXPECT_TRUE(volume.Fired());
        EXPECT_EQ(warned.code, kResultWarning);
        EXPECT_EQ(warned.message, "Emberfall needs a volume that ignores case.");
    }
    {
        // 13 is the errno for permission denied. The message has to carry the code with the base
        // added, 113 for a base of 100, along with the failing step and the folder in slash form.
        ScopedFault unreadable(Tarnwick::Filestack::kFileInfo, 1, Tarnwick::File::kErrorPosixBase + 13);
        const OpResult failed = InstallerCanInstallToPath(planned);
        EXPECT_EQ(failed.code, kResultError);
        EXPECT_NE(failed.message.find("(InstallerCanInstallToPath/FSPathMakeRef)"), std::string::npos)
            << failed.message;
        EXPECT_NE(failed.message.find(temp.Join("Games/")), std::string::npos) << failed.message;
        EXPECT_NE(failed.message.find("113"), std::string::npos) << failed.message;
    }
    GetProductSymbolTable().Clear();
    GetLocalizationTable().Clear();
}

// The entry at the shortcut's own path decides what happens: a link or a plain file is replaced,
// while a real folder is kept and reported as a warning.
TEST(PlatformFunctionsTest, ShortcutsAreLinksThatReplaceEarlierShortcutsButNeverFolders)
{
    TempDir temp;
    temp.Write("Emberfall.app/Contents/Info.plist", "");
    temp.Write("old-target", "");
    temp.MakeFolder("Desktop/Folder");
    temp.Write("Desktop/Folder/kept", "");
    const std::string target = temp.Join("Emberfall.app");
    GetLocalizationTable().SetSymbol("CreatedShortcut%s", "Created %s");
    GetLocalizationTable().SetSymbol("CouldntCreateShortcut%s", "No shortcut to %s.");
    GetLocalizationTable().SetSymbol("Folder%sAlreadyExists", "%s is a folder.");

    const std::string shortcut = temp.Join("Desktop/Emberfall");
    // Both paths are given in backslash form here and in slash form further down; either is
    // accepted. The message and the stored link use the slash form.
    OpResult made = InstallerCreateShortcut(ToInternalPath(target), ToInternalPath(shortcut));
    EXPECT_EQ(made.code, kResultInformation);
    EXPECT_EQ(made.message, "Created " + shortcut);
    EXPECT_EQ(LinkTarget(shortcut), target);

    // An earlier shortcut, a plain file, and a link to a folder are all replaced.
    ASSERT_EQ(unlink(shortcut.c_str()), 0);
    ASSERT_EQ(symlink(temp.Join("old-target").c_str(), shortcut.c_str()), 0);
    EXPECT_EQ(InstallerCreateShortcut(target, shortcut).code, kResultInformation);
    EXPECT_EQ(LinkTarget(shortcut), target);
    temp.Write("Desktop/Plain", "x");
    EXPECT_EQ(InstallerCreateShortcut(target, temp.Join("Desktop/Plain")).code, kResultInformation);
    EXPECT_EQ(LinkTarget(temp.Join("Desktop/Plain")), target);
    // Looked at through the link, this entry would pass for a folder and be refused. It has to be
    // judged as a link, and replacing it must not touch the folder behind it.
    ASSERT_EQ(symlink(temp.Join("Desktop/Folder").c_str(), temp.Join("Desktop/ToFolder").c_str()), 0);
    EXPECT_EQ(InstallerCreateShortcut(target, temp.Join("Desktop/ToFolder")).code, kResultInformation);
    EXPECT_EQ(LinkTarget(temp.Join("Desktop/ToFolder")), target);
    EXPECT_TRUE(temp.Has("Desktop/Folder/kept"));

    const OpResult folder = InstallerCreateShortcut(target, temp.Join("Desktop/Folder"));
    EXPECT_EQ(folder.code, kResultWarning);
    // The warning joins two texts: the first names the target by its last part only, the second
    // gives the reason with the full path.
    EXPECT_EQ(folder.message, "No shortcut to Emberfall.app. " + temp.Join("Desktop/Folder") + " is a folder.");
    EXPECT_TRUE(temp.Has("Desktop/Folder/kept"));

    // No link is made to a target that does not exist, so no dangling shortcut is left on the
    // desktop.
    const OpResult missing = InstallerCreateShortcut(temp.Join("Gone.app"), temp.Join("Desktop/Gone"));
    EXPECT_EQ(missing.code, kResultWarning);
    EXPECT_EQ(missing.message, "No shortcut to Gone.app. (InstallerCreateShortcut)");
    EXPECT_FALSE(temp.Has("Desktop/Gone"));
    GetLocalizationTable().Clear();
}

// The title and message must arrive as single arguments with nothing expanded or split, which
// would not hold if they were pasted into a shell command.
TEST(PlatformFunctionsTest, CompletionNotificationPassesTheTextsUnchanged)
{
    TempDir temp;
    const std::string record = temp.Join("arguments");
    // The stand-in records its arguments one per NUL-ended piece, then renames the record into place.
    temp.Write("bin/notify-send", "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + record + ".part\" && /bin/mv \"" + record +
                                      ".part\" \"" + record + "\"\n");
    // Without the execute bit the script could not be started from PATH.
    ASSERT_EQ(chmod(temp.Join("bin/notify-send").c_str(), 0755), 0);

    {
        // The search must get past a relative entry and a missing folder to reach bin. A script
        // that inherits this PATH finds no mv on it, hence the full /bin/mv above.
        ScopedVariable path("PATH", ("relative:" + temp.Join("nothing-here") + ":" + temp.Join("bin")).c_str());
        const std::string message = "Patch \"2.0.1\" installed: caf\xC3\xA9 'done' $HOME `x` -v";
        InstallerNotifyCompletion("Emberfall", message);
        // The call need not wait for the program, so the record is polled for up to 500 times 10
        // ms, or five seconds. The rename means it is complete as soon as it can be seen.
        for (int i = 0; i < 500 && !temp.Has("arguments"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string got = temp.Read("arguments");
        // The NULs are added as single characters, because inside a C string literal they would
        // end the text early. The "--" keeps a title or message that begins with a dash from being
        // read as an option.
        const std::string expected =
            std::string("--app-name=Emberfall") + '\0' + "--" + '\0' + "Emberfall" + '\0' + message + '\0';
        EXPECT_EQ(got, expected);
    }
    // With no notification service there is nothing to do.
    ScopedVariable path("PATH", temp.Join("nothing-here").c_str());
    InstallerNotifyCompletion("Emberfall", "done");
}

// A stored path is returned only if it leads to something that exists. Folders get a trailing
// backslash and files do not; missing, damaged and absent values all give an empty string.
TEST(PlatformFunctionsTest, InstallPathsFromTheRegistry)
{
    TempDir temp;
    RedirectedFolders folders(temp.Path());
    temp.MakeFolder("Games/Emberfall/Emberfall.APP/Contents");
    temp.Write("Games/readme.txt", "");
    const std::string game = temp.Join("Games/Emberfall");
    const char* key = "Software\\Tarnwick\\Emberfall";

    std::vector<uint8_t> record;
    ASSERT_TRUE(Platform::MakeAliasRecord(game, &record));
    ASSERT_TRUE(KRegSaveData(key, "AliasPath", 1, record.data(), static_cast<uint32_t>(record.size())));
    // InstallPath names the application bundle but is expected back as the folder holding it, even
    // with the suffix in capitals. GamePath names the same bundle and is expected back as the
    // bundle itself.
    ASSERT_TRUE(KRegSaveString(key, "InstallPath", 1, (game + "/Emberfall.APP/").c_str()));
    ASSERT_TRUE(KRegSaveString(key, "GamePath", 1, (game + "/Emberfall.APP").c_str()));
    ASSERT_TRUE(KRegSaveString(key, "Readme", 1, temp.Join("Games/readme.txt").c_str()));
    ASSERT_TRUE(KRegSaveString(key, "Missing", 1, temp.Join("Games/Gone").c_str()));
    const uint8_t garbage[] = {'T', 'W', 'A', 'L', 1, 0, 0, 0, 200, 0, 0, 0, '/'};
    ASSERT_TRUE(KRegSaveData(key, "Damaged", 1, garbage, sizeof garbage));

    struct Case {
        const char* value;
        std::string expected;
    };
    const Case cases[] = {
        {"AliasPath", ToInternalPath(game) + "\\"},
        {"InstallPath", ToInternalPath(game) + "\\"},
        {"GamePath", ToInternalPath(game + "/Emberfall.APP") + "\\"},
        {"Readme", ToInternalPath(temp.Join("Games/readme.txt"))},
        {"Missing", ""},
        {"Damaged", ""},
        {"NoSuchValue", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadPathFromRegistry(key, c.value, 1), c.expected) << c.value;
    // The part after the slash is the value's name, while the key's own parts are divided by
    // backslashes. A key without a slash names no value and gives an empty string.
    EXPECT_EQ(ReadPathFromRegistryKey(std::string(key) + "/InstallPath", 1), ToInternalPath(game) + "\\");
    EXPECT_EQ(ReadPathFromRegistryKey(key, 1), "");
    for (const Case& c : cases) KRegDeleteValue(key, c.value, 1);
}

// The three links lead to a folder, to a file and to nothing. Each must be removed as an entry of
// its own; a dangling one skipped as not existing would keep its folder from being empty.
TEST(PlatformFunctionsTest, QuitDeletionRemovesLinksNotWhatTheyLeadTo)
{
    TempDir temp;
    temp.Write("outside/keep.txt", "keep");
    temp.Write("data/a.txt", "a");
    temp.Write("data/sub/b.txt", "b");
    ASSERT_EQ(symlink(temp.Join("outside").c_str(), temp.Join("data/to-folder").c_str()), 0);
    ASSERT_EQ(symlink(temp.Join("outside/keep.txt").c_str(), temp.Join("data/sub/to-file").c_str()), 0);
    ASSERT_EQ(symlink(temp.Join("nowhere").c_str(), temp.Join("data/dangling").c_str()), 0);

    const std::string data = ToInternalPath(temp.Join("data")) + "\\";
    // Contents stand ahead of their folder, since a folder can be removed only once it is empty:
    // both entries of sub come before sub, and data comes last.
    const std::vector<std::string> recorded = {
        data + "a.txt", data + "sub\\b.txt", data + "sub\\to-file",
        data + "sub\\", data + "to-folder",  data + "dangling",
        data,
    };
    for (const std::string& path : recorded) EXPECT_EQ(InstallerDeleteOnQuit(path).code, kResultSuccess);
    // Paths are kept exactly as given and in the order they were recorded. This also needs the
    // list to be empty when the test starts.
    EXPECT_EQ(InstallerGetDeleteOnQuitList(), recorded);

    InstallerDeleteQuitPaths();
    EXPECT_TRUE(InstallerGetDeleteOnQuitList().empty());
    EXPECT_FALSE(temp.Has("data"));
    EXPECT_EQ(temp.Read("outside/keep.txt"), "keep");
}

}  // namespace
