/*
 * Feeds patch command texts to ReadPatchCommands and compares the result code, the message, the
 * record it fills and the globals it sets on the side. Read() writes a text to a file and names it
 * through an option, while the last test also lets the command file come from an opened patch
 * archive. The archives made in the game folder decide which checks apply: with hud.KEG alone the
 * installed locale and the target version are checked, with core.KEG they are not.
 */
#include "Installer/Source/Game/PatchCommands.h"

#include "GameFixture.h"
#include "fixtures/BundlePlist.h"

namespace {

class PatchCommandsRead : public GameFixture {
protected:
    // Reads the text as patch.cmd through the externalpatchcmd option.
    OpResult Read(const std::string& text)
    {
        // Each call replaces the same file, so one test can read many texts in turn.
        temp_.Write("patch.cmd", text);
        SetCommandLineOption(InstallerOption::ExternalPatchCmd, temp_.Join("patch.cmd").c_str());
        return ReadPatchCommands(Folder(), &commands_);
    }

    // Stays readable after a failed reading, so that tests can see which lines were applied before
    // the one that failed.
    PatchCommands commands_;
};

TEST_F(PatchCommandsRead, AppliesEachCommandAsWritten)
{
    // An older-layout game in enUS.
    Keg("Data/hud.KEG", {{"Qel.ini", "Language=en\r\nCountry=US\r\n"}});
    // The symbol's name is the literal text with its percent signs. Its value is the format that
    // yields "Emberfall 2.0.0.6120 expected." in the row with target 2.0.1.
    GetLocalizationTable().SetSymbol("%sExpectedVersion%d.%d.%d.%d", "%s %d.%d.%d.%d expected.");
    // The record holds the index less one: 9 gives 8 and 5 gives 4, while 1 and 10 are refused.
    // Universal puts the index back to 0, so "5, Universal" ends at 0 but "Universal, 5" at 4.
    // Keywords and the $(InstallPath) prefix count only in their exact case. An unquoted launcher
    // ends at its first blank, which leaves "Emberfall"; a quoted one runs to the closing quote,
    // and what follows is dropped. A line may end in \r, \n or both, and a failing line stops the
    // reading, so a Universal after it has no effect.
    const struct {
        const char* what;
        const char* text;
        const char* message;  // empty: success
        int32_t patchIndex;
        bool universal;
        const char* launcher;
        const char* testRealmFolder;
    } cases[] = {
        {"a keyword after a blank is no keyword", " QelPatchIndex 10\r\n\tUniversal\r\n", "", 0, false, "", ""},
        {"unknown and empty keywords are skipped", "qelpatchindex 10\r\n\r\nNoSuch 1\nQelPatchIndex 9", "", 8, false,
         "", ""},
        {"index 1", "QelPatchIndex 1\r\n", "Invalid QelPatchIndex \"1\". Contact support.", 0, false, "", ""},
        {"index 10 after good lines keeps them", "QelTest 2\rQelPatchIndex 10\r\nUniversal\r\n",
         "Invalid QelPatchIndex \"10\". Contact support.", 0, false, "", "QelTest\\"},
        {"universal after an index", "QelPatchIndex 5\nUniversal\n", "", 0, true, "", ""},
        {"an index after universal", "Universal\nQelPatchIndex 5\n", "", 4, true, "", ""},
        {"quoted launcher with the prefix", "SetLauncher \"$(InstallPath)\\Emberfall Launcher.app\" -x\r\n", "", 0,
         false, "Emberfall Launcher.app", ""},
        {"unquoted launcher with the prefix", "SetLauncher $(InstallPath)\\Emberfall Launcher.app\r\n", "", 0, false,
         "Emberfall", ""},
        {"the prefix in other case stays", "SetLauncher $(installpath)\\Run.app\r\n", "", 0, false,
         "$(installpath)\\Run.app", ""},
        {"a launcher outside the game", "Universal\r\nSetLauncher \"$(InstallPath)\\..\\..\\bin\\sh\"\r\n",
         "PATCH, line 2: the launcher path \"..\\..\\bin\\sh\" is refused: ", 0, true, "", ""},
        {"an absolute launcher", "SetLauncher /bin/sh\r\n",
         "PATCH, line 1: the launcher path \"/bin/sh\" is refused: ", 0, false, "", ""},
        {"a language of five characters", "Language enUSx\r\n", "", 0, false, "", ""},
        {"a language of two characters", "Language en US\r\n",
         "Locale code not recognized: \"en US\". Contact support. (SetLanguage)", 0, false, "", ""},
        {"another installed locale", "Language deDE\r\n",
         "The software to patch uses locale \"enUS\", but this patch is for the \"deDE\" locale.", 0, false, "", ""},
        {"a target of 2 needs the core layout", "TargetVersion 2.0.1\r\n", "Emberfall 2.0.0.6120 expected.", 0, false,
         "", ""},
        {"a target of 1 does not", "TargetVersion 1.12\r\nPatchVersion Patch 1.12 \r\n", "", 0, false, "", ""},
    };
    for (const auto& c : cases) {
        const OpResult result = Read(c.text);
        std::string expected = c.message;
        // The file's full path is known only at run time, so the table writes PATCH in its place.
        const std::string::size_type at = expected.find("PATCH");
        if (at != std::string::npos) expected.replace(at, 5, temp_.Join("patch.cmd"));
        EXPECT_EQ(expected.empty() ? kResultSuccess : kResultError, result.code) << c.what << ": " << result.message;
        // Only the beginning is compared, because a refusal goes on with a reason that the table
        // leaves out. An empty expected text compares nothing, and the result code alone then
        // decides.
        EXPECT_EQ(expected, result.message.substr(0, expected.size())) << c.what;
        EXPECT_EQ(c.patchIndex, commands_.patchIndex) << c.what;
        EXPECT_EQ(c.universal, commands_.universal) << c.what;
        EXPECT_EQ(c.launcher, commands_.launcherPath) << c.what;
        EXPECT_EQ(c.testRealmFolder, commands_.testRealmFolder) << c.what;
    }
    // Left by the last row. The patch version runs to the end of its line, so the blank after 1.12
    // belongs to it.
    EXPECT_EQ("Patch 1.12 ", commands_.patchVersion);
    EXPECT_EQ("1.12", TargetVersionText);
    EXPECT_FALSE(TestRealmPatchFlag);
}

TEST_F(PatchCommandsRead, SetsTheFlagsAndFinishesTheRecord)
{
    Keg("Data/core.KEG", {{"c", "c"}});
    ASSERT_EQ(kResultSuccess, Read("QelTest 1\r\nClosedBetaHack\r\nIgnoreBackupKeg\r\nFixFonts\r\nUniversal\r\n"
                                   "TargetVersion 2.0.1\r\nLanguage frFR\r\n")
                                  .code)
        << "with the core archive, neither the target nor the language is checked";
    EXPECT_TRUE(TestRealmPatchFlag && ClosedBetaHackFlag && IgnoreBackupKegFlag && FixFontsFlag);
    // A universal patch puts this word in the place of an installed version number.
    EXPECT_EQ("Universal", InstalledVersionText);
    // QelTest 1 names no folder, whereas QelTest 2 in the test above gives "QelTest\".
    EXPECT_EQ("", commands_.testRealmFolder);

    // forceincremental raises an index below 2 to 2.
    SetCommandLineOption(InstallerOption::ForceIncremental, "1");
    // No index line leaves 0, which is raised to 2. QelPatchIndex 2 gives 1, also raised to 2.
    // QelPatchIndex 4 gives 3, which is high enough and stays.
    const struct {
        const char* text;
        int32_t patchIndex;
    } forced[] = {{"", 2}, {"QelPatchIndex 2\n", 2}, {"QelPatchIndex 4\n", 3}};
    for (const auto& c : forced) {
        ASSERT_EQ(kResultSuccess, Read(c.text).code);
        EXPECT_EQ(c.patchIndex, commands_.patchIndex) << c.text;
    }

    // With Qel.mfil the index lines do not count, nor does the target version.
    SetBootstrapPathHasMfil(true);
    // Unset again, so that the index read below cannot have been raised by this option.
    SetCommandLineOption(InstallerOption::ForceIncremental, nullptr);
    // 99 would be refused if the line counted, so success shows that it is skipped and not merely
    // overruled.
    ASSERT_EQ(kResultSuccess, Read("QelPatchIndex 99\r\n").code);
    EXPECT_EQ(0, commands_.patchIndex);
}

TEST_F(PatchCommandsRead, RunsTheVersionChecksOnTheInstalledBundle)
{
    Keg("Data/core.KEG", {{"c", "c"}});
    TarnwickTest::WriteBundlePlist(temp_, "game/Emberfall.app", {{"CFBundleVersion", "1.12.3.45"}});
    ASSERT_EQ(kResultSuccess, Read("ProductVersionEqualTo \"$(InstallPath)\\Emberfall.app\" 1.12.0.0 255.255.0.0\r\n"
                                   "FileVersionLessThan Emberfall.app 1.13.0.0 255.255.255.255\r\n")
                                  .code);
    // The checks also record the version they found, whole and not masked.
    EXPECT_EQ("1.12.3.45", InstalledVersionText);
    const OpResult failed = Read("Universal\r\nFileVersionNotEqualTo Emberfall.app 1.12.3.45 255.255.255.255\r\n"
                                 "QelPatchIndex 3\r\n");
    EXPECT_EQ(kResultError, failed.code);
    // The table has no text for this symbol, so its name appears in angle brackets.
    EXPECT_EQ("<Emberfall.appNotExpectingVersion1.12.3.45>", failed.message);
    EXPECT_EQ(0, commands_.patchIndex) << "the line after the failure is not read";
    EXPECT_TRUE(commands_.universal);
}

TEST_F(PatchCommandsRead, ReadsTheCommandFileFromThePatchArchive)
{
    Keg("Data/core.KEG", {{"c", "c"}});
    const OpResult missing = ReadPatchCommands(Folder(), &commands_);
    EXPECT_EQ(kResultError, missing.code) << "no patch.cmd anywhere";
    SetCommandLineOption(InstallerOption::ExternalPatchCmd, temp_.Join("none.cmd").c_str());
    EXPECT_EQ(kResultError, ReadPatchCommands(Folder(), &commands_).code) << "no external file";
    SetCommandLineOption(InstallerOption::ExternalPatchCmd, nullptr);

    // Opened only after the failures above, since from here on a patch.cmd can be found without
    // the option.
    OpenPatch({{"patch.cmd", "QelPatchIndex 4\r\nSetLauncher Emberfall.app\r\n"}});
    ASSERT_EQ(kResultSuccess, ReadPatchCommands(Folder(), &commands_).code);
    EXPECT_EQ(3, commands_.patchIndex);
    EXPECT_EQ("Emberfall.app", commands_.launcherPath);
    // Each reading starts from a fresh record.
    commands_.universal = true;
    ASSERT_EQ(kResultSuccess, ReadPatchCommands(Folder(), &commands_).code);
    EXPECT_FALSE(commands_.universal);
}

}  // namespace
