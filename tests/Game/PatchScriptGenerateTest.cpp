/*
 * Lays out a small game in temporary folders, packs an internal patch archive, runs
 * GeneratePatchFileList over both and checks the script it leaves on disk or the failure it
 * returns. A test first builds the game, then calls OpenInternal, then generates, and reads the
 * script back last. The generator takes part of its input from globals, so the fixture sets these
 * before each test and clears them afterwards. The script path is the same for the whole process,
 * which is why an old script is removed before a new run. Scripts from successful runs also go
 * through the installer's own parser.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "GameFixture.h"
#include "Installer/Source/Game/PatchScriptGenerator.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "ScriptReadBack.h"
#include "fixtures/BundlePlist.h"

namespace {

// The temporary data folder is made once per process; it goes into a cache folder of the tests.
const std::string& ScriptFolder()
{
    // Declared before the folder string, so it is constructed first; being static, it keeps the
    // directory in place until the process ends, across all tests.
    static TarnwickTest::TempDir cache;
    static const std::string folder = [] {
        // Has to run before GetTemporaryDataFolder is called, so that the lookup sees the test
        // directory. The last argument 1 overwrites a value inherited from the environment.
        setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
        return ToNativePath(GetTemporaryDataFolder());
    }();
    return folder;
}

class GeneratePatchScript : public GameFixture {
protected:
    void SetUp() override
    {
        GameFixture::SetUp();
        // No separator is added here, so the folder text has to end with one.
        script = ScriptFolder() + "InstallerFileList.xml";
        // A script left by an earlier test would otherwise be read as the result of this one. When
        // there is no file, remove fails and that is ignored.
        std::remove(script.c_str());
        // A fixed key text makes the setup lines of the script predictable. It has the length of
        // the default key text: 512 characters, then a slash, eight digits and /ARCHIVE.
        PatchArchiveKeyText = std::string(512, 'C') + "/01000100/ARCHIVE";
        UninstallFolder.clear();
        SetBootstrapPath(Folder());
        // These texts reach the expected messages. For a.img the extension text is "images",
        // giving "Installing images into update.KEG"; .tbl and .ogg have no text of their own here
        // and fall back to "data".
        GetLocalizationTable().SetSymbol("File%sNotFound", "%s is missing.");
        GetLocalizationTable().SetSymbol("Installing%sInto%s", "Installing %s into %s");
        GetLocalizationTable().SetSymbol("MeaningOfExtensionIMG", "images");
        GetLocalizationTable().SetSymbol("UnknownExtension", "data");
    }
    void TearDown() override
    {
        // The archive file lies in temp_, so it is closed before the base class tears down.
        internal.Close();
        std::remove(script.c_str());
        PatchArchiveKeyText.clear();
        UninstallFolder.clear();
        SetBootstrapPath("");
        // Drops the InternalArchive symbol, whose path belongs to this test's folder.
        GetGlobalSymbolTable().Clear();
        GameFixture::TearDown();
    }

    // The patch's internal archive, opened as start-up opens it.
    void OpenInternal(const std::vector<TarnwickTest::ArchiveEntry>& entries, const std::string& name = "internal.KEG")
    {
        temp_.MakeFolder("patch");
        const std::string path = temp_.Join("patch/" + name);
        std::string error;
        // ASSERT returns from the function it stands in, so this helper must return void, and a
        // failure here ends the helper but not the calling test.
        ASSERT_TRUE(TarnwickTest::MakeArchive(path, entries, &error)) << error;
        ASSERT_EQ(internal.Open(path, 1000).code, 0);
        // The script refers to this archive as {InternalArchive} instead of by path, so the symbol
        // has to hold the path of the archive opened last.
        GetGlobalSymbolTable().SetSymbol("InternalArchive", path);
    }

    // Reads in binary mode so that the \r\n line ends reach the comparison unchanged. A missing
    // script gives an empty string, which then fails the text checks.
    std::string Read() const
    {
        std::string text;
        if (FILE* file = std::fopen(script.c_str(), "rb")) {
            char buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
            std::fclose(file);
        }
        return text;
    }

    std::string script;
    // Reused by the tests that run several cases, which close it before opening the next archive.
    KEGArchive internal;
};

// Runs the generator from real archives to finished text, with one entry for each route a file can
// take: patched on disk, patched in an archive, carried over, newly added and marked as deleted.
TEST_F(GeneratePatchScript, WritesTheScriptForAGameAndPatchMadeHere)
{
    temp_.MakeFolder("game/Emberfall.app/Contents");
    // delete.lst names this folder and Nothing.txt; only the folder exists, so only it gets a
    // delete line.
    temp_.MakeFolder("game/Old.app");
    temp_.Write("game/Emberfall.exe", std::string(90, 'e'));
    // Old and new sizes are picked so that each side wins once. The old image has 9 bytes and
    // a.ptc 20, giving "20?"; l.tbl has 3 and l.ptc 1, giving "3?".
    Keg("Data/core.KEG", {{"Interface\\a.img", "old image"}});
    Keg("Data/enUS/lang-enUS.KEG", {{"Locale\\l.tbl", "old"}});
    Keg("Data/enUS/voice-enUS.KEG", {{"v", "v"}});
    // No line of patch.lst names keep.dat, so it is expected to be copied from this older update
    // archive into the new update.KEG.
    Keg("Data/update-2.KEG", {{"Misc\\keep.dat", "keep"}});
    // The spare copy has 100 bytes, the loose file 90 and exe.ptc 2; the expected "100?" therefore
    // comes from the spare archive and not from the file on disk.
    Keg("Data/enUS/spare-enUS.KEG", {{"Emberfall.exe", std::string(100, 's')}});
    // An empty file is enough, as the generator only has to find it by name beside the internal
    // archive.
    temp_.Write("patch/qel-partial-1.KEG", "");
    // A line of patch.lst holds name, patch file and locale; the D: prefix turns a name into a
    // delete marker. The quotes and ampersand in the .ogg name show that names are escaped for
    // XML, and as no archive holds that file it is written as copypatch.
    OpenInternal({
        {"patch.cmd", "PatchVersion 1.2 & more\r\nSetLauncher \"$(InstallPath)\\Emberfall Launcher.app\"\r\n"},
        {"patch.lst", "Interface\\a.img;a.ptc;base\r\nLocale\\l.tbl;l.ptc;enUS\r\nEmberfall.exe;exe.ptc;enUS\r\n"
                      "D:Old\\gone.txt;base\r\nSound\\\"q\"&.ogg;new.ogg;base\r\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", "Emberfall.exe;enUS\r\n"},
        {"delete.lst", "Old.app\r\nNothing.txt\r\n"},
        {"a.ptc", "12345678901234567890"},
        {"l.ptc", "1"},
        {"exe.ptc", "12"},
        {"new.ogg", "ogg"},
        {"Patch.html", "<p>1.2</p>"},
    });

    const OpResult result = GeneratePatchFileList(internal, 0);
    // Codes up to 2 count as success; the failures tested below have code 3.
    ASSERT_LE(result.code, 2) << result.message;
    EXPECT_EQ(UninstallFolder, "");

    const std::string g = XMLEscape(Folder());
    // The patch folder lies beside the game folder, not in it, so the partial archive needs a
    // prefix of its own.
    const std::string top = XMLEscape(ToInternalPath(temp_.Path())) + "\\";
    // The two archives opened on channel 1 enclose everything up to the post-patch actions, hence
    // the two closing archive tags near the end.
    const std::string expected = ScriptText::Join(
        {ScriptText::Setup("1.2 &amp; more", std::string(512, 'C') + "/01000100/ARCHIVE"),
         {
             "   <delete type=\"recursive_folder\" path=\"Old.app\" />",
             "  </target>",
             "  <!-- deleting left-over temporary files -->",
             "  <target location=\"root\">",
             "  </target>",
         },
         ScriptText::CacheCleanUp("enUS"),
         {},
         ScriptText::Heading(2, "  <!-- Patching -->"),
         {
             "  <!-- Open patch archives -->",
             "  <archive origin=\"root\" channel=\"1\" path=\"" + top +
                 "patch\\qel-partial-1.KEG\" signature=\"{PublicKey}\">",
             "  <archive origin=\"root\" channel=\"1\" path=\"{InternalArchive}\" signature=\"{PublicKey}\">",
         },
         ScriptText::Heading(3, "   <!-- Patching to files on disk -->"),
         {
             "   <target location=\"root\">",
             "    <!-- patch notes -->",
             "    <repack_into type=\"file\" conflict=\"replace\">",
             "     <nonfatal><repack input0_channel1=\"Patch.html\" to=\"" + g +
                 "Patch.html\" size=\"10\" /></nonfatal>",
             "    </repack_into>",
             "    <!-- patching HD files with spare-enUS.KEG -->",
             "    <archive origin=\"root\" channel=\"0\" path=\"" + g + "Data\\enUS\\spare-enUS.KEG\">",
             "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Emberfall.exe\" "
             "input1=\"exe.ptc\" to=\"" +
                 g + "Emberfall.exe\" size=\"100?\" /></repack_into>",
             "    </archive>",
             "    <!-- patching HD files for base from the hard drive -->",
             "    <!-- patching HD files for enUS from the hard drive -->",
             "   </target>",
         },
         ScriptText::ArchivesStart(),
         {
             "    <!-- updating spare.KEG -->",
             ScriptText::RepackIntoKeg("Data\\enUS\\spare-enUS.KEG"),
             "     <archive origin=\"root\" channel=\"0\" path=\"" + g + "Data\\enUS\\spare-enUS.KEG\">",
             "      <repack type=\"patch\" input0=\"Emberfall.exe\" input1=\"exe.ptc\" to=\"Emberfall.exe\" "
             "size=\"100?\" />",
             "     </archive>",
             "    </repack_into>",
         },
         ScriptText::Heading(4, "    <!-- Update update.KEG archives -->"),
         {},
         ScriptText::UpdateArchiveStart("Data\\update.KEG"),
         {
             "     <repack type=\"deletemarker\" to=\"Old\\gone.txt\" size=\"0\" />",
             "     <!-- migrate previous files -->",
             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\update-2.KEG\">",
             "      <repack type=\"kegcopy\" input0=\"Misc\\keep.dat\" size=\"4?\" />",
             "     </archive>",
             "     <!-- ========== apply patches ========== -->",
             "     <!-- apply patches to data from Data\\core.KEG -->",
             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\core.KEG\">",
             "      <progress message=\"Installing images into update.KEG\" />",
             "      <repack type=\"patch\" input0=\"Interface\\a.img\" input1=\"a.ptc\" size=\"20?\" />",
             "     </archive>",
             "     <progress message=\"Installing data into update.KEG\" />",
             "     <repack type=\"copypatch\" input0_channel1=\"new.ogg\" to=\"Sound\\&quot;q&quot;&amp;.ogg\" "
             "size=\"3?\" />",
             "    </repack_into>",
         },
         ScriptText::UpdateArchiveStart("Data\\enUS\\update-enUS.KEG"),
         {
             "     <!-- migrate previous files -->",
             "     <!-- ========== apply patches ========== -->",
             "     <!-- apply patches to data from Data\\enUS\\lang-enUS.KEG -->",
             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\enUS\\lang-enUS.KEG\">",
             "      <progress message=\"Installing data into update-enUS.KEG\" />",
             "      <repack type=\"patch\" input0=\"Locale\\l.tbl\" input1=\"l.ptc\" size=\"3?\" />",
             "     </archive>",
             "    </repack_into>",
         },
         ScriptText::Heading(3, "   <!-- Post-patch actions -->"),
         {
             "    <launch_on_shutdown path=\"Emberfall Launcher.app\" />",
             "   </target>",
             "  </archive>",
             "  </archive>",
             "",
             "</install>",
         }});
    // Compared as one string, so a change in order, indentation or line ends fails the test.
    EXPECT_EQ(Read(), expected);
    ExpectTheEngineReads(script);
}

// Each case breaks one input of the generator and expects code 3 with a message that names it. The
// first case also lacks revert.lst, hdfiles.lst and delete.lst, so its message shows that the
// missing patch.cmd is reported ahead of them.
TEST_F(GeneratePatchScript, StopsWithTheMessageOfTheFirstFailure)
{
    temp_.MakeFolder("game/Emberfall.app");
    Keg("Data/core.KEG", {{"c", "c"}});
    Keg("Data/enUS/lang-enUS.KEG", {{"l", "l"}});
    Keg("Data/enUS/voice-enUS.KEG", {{"v", "v"}});
    const struct {
        const char* name;
        std::vector<TarnwickTest::ArchiveEntry> patch;
        const char* message;  // a part of the message
    } cases[] = {
        {"no patch.cmd", {{"patch.lst", "a;a;base\r\n"}}, "patch.cmd"},
        {"a bad patch index", {{"patch.cmd", "QelPatchIndex 10\r\n"}}, "Invalid QelPatchIndex \"10\""},
        {"no revert.lst",
         {{"patch.cmd", ""}, {"patch.lst", "a;a;base\r\n"}, {"hdfiles.lst", ""}, {"delete.lst", ""}},
         "revert.lst"},
        {"no delete.lst",
         {{"patch.cmd", ""}, {"patch.lst", "a;a;base\r\n"}, {"revert.lst", ""}, {"hdfiles.lst", ""}},
         "delete.lst"},
    };
    int n = 0;
    for (const auto& c : cases) {
        internal.Close();
        // Together with the Close above, this keeps a case from depending on what the previous one
        // opened or scanned.
        ResetGameArchiveCaches();
        // The counter gives each case its own archive file, from internal-1.KEG to internal-4.KEG.
        OpenInternal(c.patch, "internal-" + std::to_string(++n) + ".KEG");
        const OpResult result = GeneratePatchFileList(internal, 0);
        // EXPECT rather than ASSERT lets the remaining cases run after one fails.
        EXPECT_EQ(result.code, 3) << c.name;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << c.name << ": " << result.message;
    }
}

// Checks the second attempt: when the live game fails the version check, a patch with the QelTest
// command is generated for the QelTest folder, while one without it returns the first failure.
TEST_F(GeneratePatchScript, APatchForTheTestRealmIsGeneratedForItsFolderWhenTheLiveGameFails)
{
    // The live game is too old for the patch; its test-realm copy is the version the patch wants.
    TarnwickTest::WriteBundlePlist(temp_, "game/Emberfall.app", {{"CFBundleVersion", "1.0.0.0"}});
    TarnwickTest::WriteBundlePlist(temp_, "game/QelTest/Emberfall.app", {{"CFBundleVersion", "2.0.0.0"}});
    // Only the copy's core archive holds the file: the scan must read the copy's archives.
    Keg("Data/core.KEG", {{"c", "c"}});
    Keg("QelTest/Data/core.KEG", {{"Interface\\a.img", "old"}});
    // Both copies get the same locale archives, so they differ only in their version and in the
    // content of core.KEG.
    for (const char* realm : {"", "QelTest/"}) {
        Keg(std::string(realm) + "Data/enUS/lang-enUS.KEG", {{"l", "l"}});
        Keg(std::string(realm) + "Data/enUS/voice-enUS.KEG", {{"v", "v"}});
    }
    const std::string check = "ProductVersionEqualTo Emberfall.app 2.0.0.0 255.255.255.255\r\n";
    const struct {
        const char* name;
        std::string commands;
        bool generated;
    } cases[] = {
        {"the patch is for the test realm", check + "QelTest 1\r\nSetLauncher Launcher.app\r\n", true},
        {"the patch is not for it", check, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        internal.Close();
        ResetGameArchiveCaches();
        // This flag, the script file and UninstallFolder outlast a round of the loop, so each is
        // put back to a known state before the next case.
        TestRealmPatchFlag = false;
        std::remove(script.c_str());
        // Filled on purpose, so that finding it empty after the run proves that the generator
        // cleared it.
        UninstallFolder = "\\Applications\\Emberfall Uninstaller\\";
        OpenInternal({{"patch.cmd", c.commands},
                      {"patch.lst", "Interface\\a.img;a.ptc;base\r\n"},
                      {"revert.lst", ""},
                      {"hdfiles.lst", ""},
                      {"delete.lst", ""},
                      {"a.ptc", "a"}},
                     "internal-" + std::to_string(++n) + ".KEG");
        const OpResult result = GeneratePatchFileList(internal, 0);
        if (!c.generated) {
            // The first attempt's failure, about the live game.
            EXPECT_EQ(result.code, 3);
            EXPECT_NE(result.message.find("ExpectedVersion2.0.0.0ExactlyButYouHaveOlder1.0.0.0"), std::string::npos)
                << result.message;
            continue;
        }
        ASSERT_LE(result.code, 2) << result.message;
        // The script patches the copy: its folder is the install folder now, and it has no uninstaller.
        EXPECT_EQ(GetDestinationPath(), Folder() + "QelTest\\");
        EXPECT_EQ(UninstallFolder, "");
        const std::string text = Read();
        EXPECT_NE(text.find("  <target location=\"root\">\r\n  </target>\r\n"), std::string::npos) << text;
        // The path has no QelTest prefix because the install folder itself has moved to the copy.
        EXPECT_NE(text.find("    <launch_on_shutdown path=\"Launcher.app\" />\r\n"), std::string::npos) << text;
        // This line needs a core archive that holds a.img, and only the copy's does; the path is
        // relative to the copy's folder.
        EXPECT_NE(text.find("<!-- apply patches to data from Data\\core.KEG -->"), std::string::npos) << text;
        ExpectTheEngineReads(script);
    }
}

}  // namespace
