/*
 * Fills a PatchScript by hand, without scanning a game, and runs the functions that turn it into
 * the installer script, so each rule of the text can be tested alone. The steps run in a fixed
 * order: setup, removal and patch archives, files on disk, archives. They share the PatchScript,
 * which carries the writer, the lists still to be written and the first failure in its result. Key
 * text, uninstall folder, spare archive contents and symbol tables are globals, which the fixture
 * resets around each test. Two smaller tests cover the progress messages and the form of the
 * default key text.
 */
#include "Installer/Source/Game/PatchScriptGenerator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Installer/Source/Game/ArchiveScan.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "ScriptReadBack.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

namespace {

// Archive names as the scan records them: one pointer per name.
const char* const kCore = "Data\\core.KEG";
const char* const kUpdate2 = "Data\\update-2.KEG";

// Builds the entry of a file that is patched on disk. The value-initialised start leaves the
// fields not set here, such as revert and uninstallerFile, false.
PatchFile Loose(const std::string& patchName, uint32_t size, const char* locale)
{
    PatchFile file = PatchFile();
    file.patchName = patchName;
    file.size = size;
    SetLocale(file.locale, locale);
    // Marks the entry as a file on disk, unlike those made with PatchFile::Listed, which go into
    // the update archives.
    file.onDisk = true;
    return file;
}

// Holds one script with its writer and a temporary folder that plays the game folder.
class PatchScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The trailing backslash is needed because file names are appended to this text directly.
        game = ToInternalPath(temp.Path()) + "\\";
        script.installFolder = game;
        // Install and game folder are the same for a patch of the live game; the test-realm test
        // moves the second one below the first.
        script.gameFolder = game;
        // The script only points to the writer. Both are members of the fixture, with the writer
        // declared first, so it outlives the script.
        script.writer = &writer;
        PatchArchiveKeyText = std::string(512, 'A') + "/00010001/ARCHIVE";
        UninstallFolder.clear();
        IgnoreBackupKegFlag = false;
        // Spare archive contents are a global indexed by locale and file name, so entries of an
        // earlier test would show up in this one's spare archive.
        SpareArchiveContents.clear();
        GetLocalizationTable().Clear();
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
        GetLocalizationTable().SetSymbol("File%sNotFound", "%s is missing.");
        GetLocalizationTable().SetSymbol("Installing%sInto%s", "Installing %s into %s");
        GetLocalizationTable().SetSymbol("MeaningOfExtensionIMG", "images");
        // The ampersand shows that message texts are escaped as well: the script must have "data
        // &amp; more".
        GetLocalizationTable().SetSymbol("UnknownExtension", "data & more");
        GetGlobalSymbolTable().SetSymbol("InternalArchive", temp.Join("internal.KEG"));
    }
    void TearDown() override
    {
        PatchArchiveKeyText.clear();
        UninstallFolder.clear();
        SpareArchiveContents.clear();
        GetLocalizationTable().Clear();
        GetGlobalSymbolTable().Clear();
    }

    // Fills the slots from 0 in the given order and leaves the later ones alone. The position
    // matters: with "base" and "enUS", spareUsable[1] speaks of enUS. The list must not be longer
    // than the slot array.
    void SetLocales(std::vector<const char*> codes)
    {
        for (size_t i = 0; i < codes.size(); ++i) SetLocale(script.locales.slot[i], codes[i]);
    }

    // Writes the whole script as the generator does once its data is gathered.
    std::string WriteAll()
    {
        // Elements opened by one step are closed by a later one, such as the patch archives, so
        // the steps cannot be reordered. Close comes before the read because the writer buffers
        // its output.
        EXPECT_EQ(writer.Create(temp.Join("InstallerFileList.xml")).code, 0);
        WriteScriptSetup(script);
        WriteRemovalAndPatchArchives(script);
        EXPECT_TRUE(WriteDiskFileSection(script)) << script.result.message;
        EXPECT_TRUE(WriteArchiveSection(script)) << script.result.message;
        EXPECT_EQ(writer.Close().code, 0);
        return temp.Read("InstallerFileList.xml");
    }

    TarnwickTest::TempDir temp;
    // The game folder in the script's backslash form, with a trailing backslash.
    std::string game;
    BufferedFileWriter writer;
    PatchScript script;
};

// Feeds one entry of each kind through all four steps and compares the complete text, so it also
// fixes the order of the sections and the order of lines within them.
TEST_F(PatchScriptTest, ACoreGameGetsTheWholeScriptLineForLineAndTheEngineReadsIt)
{
    // The game on disk: what delete.lst names, left-over files at depth 3 and 16, the patch archive
    // with partial archives 1 and 3 beside it.
    temp.MakeFolder("Old.app/Contents");
    // Has no .app ending, and is expected as an optional "folder" delete, where Old.app becomes
    // "recursive_folder".
    temp.MakeFolder("old folder");
    temp.Write("readme & notes.txt", "r");
    // Three folders down and 4 bytes long, which is the number in the comment after its delete
    // line.
    temp.Write("a/b/c/x.Temporary", "1234");
    std::string deep;
    // Sixteen nested folders put y.Trash too deep: the expected text has no line for it.
    for (int i = 1; i <= 16; ++i) deep += "d" + std::to_string(i) + "/";
    temp.Write(deep + "y.Trash", "12");
    temp.Write("Patch/qel-partial-1.KEG", "");
    // Number 2 is absent, so counting stops after 1 and this archive is not opened.
    temp.Write("Patch/qel-partial-3.KEG", "");
    // The folder in this name tells where to look for the partial archives.
    script.internalArchiveName = game + "Patch\\internal.KEG";
    // The notes text has 12 characters, which is the size the script gives for Patch.html.
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("Patch/internal.KEG"), {{"Patch.html", "<p>notes</p>"}}));
    KEGArchive internal;
    ASSERT_EQ(internal.Open(temp.Join("Patch/internal.KEG"), 1000).code, 0);

    script.core = true;
    SetLocales({"base", "enUS"});
    // Index 1 is the slot of enUS set in the line above.
    script.spareUsable[1] = true;
    script.commands.patchVersion = "1.2 \"beta\"";
    script.commands.launcherPath = "Emberfall Launcher.app";
    // The expected order is old folder, Old.app, readme: by name without regard to case, where a
    // space sorts before a full stop. missing.txt is not on disk and gets no line.
    for (const char* entry : {"Old.app", "old folder", "readme & notes.txt", "missing.txt"}) {
        script.deleteList.insert(entry);
    }

    // Loose files: one with a copy in the enUS spare archive, one patched from disk.
    SpareArchiveContents["enUS"]["Emberfall.exe"].size = 100;
    // Help.txt is in the spare archive but has no patch, so it is copied over with its exact size
    // of 50, while the patched Emberfall.exe gets "120?".
    SpareArchiveContents["enUS"]["Help.txt"].size = 50;
    DiskFileEntry spare;
    spare.inSpare = true;
    SetLocale(spare.locale, "enUS");
    spare.spareSize = 100;
    script.diskFiles.emplace("Emberfall.exe", spare);
    // emplace has stored a copy, so the same object can be changed and used for the next entry.
    spare.spareSize = 50;
    script.diskFiles.emplace("Help.txt", spare);
    script.patchFiles.emplace("Emberfall.exe", Loose("Emberfall.exe.ptc", 120, "enUS"));
    // Has no entry in the spare archive, so it is patched from the hard drive, and in the spare
    // archive's section it is read from its full path on disk.
    script.patchFiles.emplace("Tools\\Read \"me\".txt", Loose("Read.ptc", 7, "base"));

    // Files in archives.
    PatchFile located = PatchFile::Listed("a.img.ptc", 10, "base", false);
    // Both images share this pointer, so they end up in one archive block under a single progress
    // message.
    located.sourceArchive = kCore;
    located.located = true;
    script.patchFiles.emplace("Interface\\a.img", located);
    located.patchName = "b.img.ptc";
    script.patchFiles.emplace("Interface\\b.img", located);
    // Not located in an old archive, hence copypatch from channel 1 after the archive blocks have
    // closed.
    script.patchFiles.emplace("Sound\\c.ogg", PatchFile::Listed("c.ogg", 30, "base", false));
    // A delete marker has no data, so its line has size 0 and comes before the migrated files.
    script.patchFiles.emplace("Old\\gone.txt", PatchFile::DeleteMarker("base"));
    script.patchFiles.emplace("Misc\\keep.dat", PatchFile::CarriedOver(kUpdate2, 40, "base"));
    // The locale sends this one to update-enUS.KEG instead of update.KEG.
    script.patchFiles.emplace("Locale\\l.img", PatchFile::Listed("l & l.img", 5, "enUS", false));

    const std::string g = XMLEscape(game);
    const std::string key = std::string(512, 'A') + "/00010001/ARCHIVE";
    const std::string expected = ScriptText::Join(
        {ScriptText::Setup("1.2 &quot;beta&quot;", key),
         {
             "   <delete type=\"folder\" path=\"old folder\" optional=\"1\" />",
             "   <delete type=\"recursive_folder\" path=\"Old.app\" />",
             "   <delete type=\"file\" path=\"readme &amp; notes.txt\" />",
             "  </target>",
             "  <!-- deleting left-over temporary files -->",
             "  <target location=\"root\">",
             "   <delete path=\"" + g + "a\\b\\c\\x.Temporary\" /><!--  4 -->",
             "  </target>",
         },
         ScriptText::CacheCleanUp("enUS"),
         {},
         ScriptText::Heading(2, "  <!-- Patching -->"),
         {
             "  <!-- Open patch archives -->",
             "  <archive origin=\"root\" channel=\"1\" path=\"" + g +
                 "Patch\\qel-partial-1.KEG\" signature=\"{PublicKey}\">",
             "  <archive origin=\"root\" channel=\"1\" path=\"{InternalArchive}\" signature=\"{PublicKey}\">",
         },
         ScriptText::Heading(3, "   <!-- Patching to files on disk -->"),
         {
             "   <target location=\"root\">",
             "    <!-- patch notes -->",
             "    <repack_into type=\"file\" conflict=\"replace\">",
             "     <nonfatal><repack input0_channel1=\"Patch.html\" to=\"" + g +
                 "Patch.html\" size=\"12\" /></nonfatal>",
             "    </repack_into>",
             "    <!-- patching HD files with spare-enUS.KEG -->",
             "    <archive origin=\"root\" channel=\"0\" path=\"" + g + "Data\\enUS\\spare-enUS.KEG\">",
             "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Emberfall.exe\" "
             "input1=\"Emberfall.exe.ptc\" to=\"" +
                 g + "Emberfall.exe\" size=\"120?\" /></repack_into>",
             "    </archive>",
             "    <!-- patching HD files for base from the hard drive -->",
             "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"" + g +
                 "Tools\\Read &quot;me&quot;.txt\" input1=\"Read.ptc\" to=\"" + g +
                 "Tools\\Read &quot;me&quot;.txt\" size=\"7?\" /></repack_into>",
             "    <!-- patching HD files for enUS from the hard drive -->",
             "   </target>",
         },
         ScriptText::ArchivesStart(),
         {
             "    <!-- updating spare.KEG -->",
             ScriptText::RepackIntoKeg("Data\\enUS\\spare-enUS.KEG"),
             "     <archive origin=\"root\" channel=\"0\" path=\"" + g + "Data\\enUS\\spare-enUS.KEG\">",
             "      <repack type=\"kegcopy\" input0=\"Help.txt\" size=\"50\" />",
             "      <repack type=\"patch\" input0=\"Emberfall.exe\" input1=\"Emberfall.exe.ptc\" to=\"Emberfall.exe\" "
             "size=\"120?\" />",
             "     </archive>",
             "     <repack type=\"patch\" input0=\"" + g +
                 "Tools\\Read &quot;me&quot;.txt\" input1=\"Read.ptc\" "
                 "to=\"Tools\\Read &quot;me&quot;.txt\" size=\"7?\" />",
             "    </repack_into>",
         },
         ScriptText::Heading(4, "    <!-- Update update.KEG archives -->"),
         {},
         ScriptText::UpdateArchiveStart("Data\\update.KEG"),
         {
             "     <repack type=\"deletemarker\" to=\"Old\\gone.txt\" size=\"0\" />",
             "     <!-- migrate previous files -->",
             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\update-2.KEG\">",
             "      <repack type=\"kegcopy\" input0=\"Misc\\keep.dat\" size=\"40?\" />",
             "     </archive>",
             "     <!-- ========== apply patches ========== -->",
             "     <!-- apply patches to data from Data\\core.KEG -->",
             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\core.KEG\">",
             "      <progress message=\"Installing images into update.KEG\" />",
             "      <repack type=\"patch\" input0=\"Interface\\a.img\" input1=\"a.img.ptc\" size=\"10?\" />",
             "      <repack type=\"patch\" input0=\"Interface\\b.img\" input1=\"b.img.ptc\" size=\"10?\" />",
             "     </archive>",
             "     <progress message=\"Installing data &amp; more into update.KEG\" />",
             "     <repack type=\"copypatch\" input0_channel1=\"c.ogg\" to=\"Sound\\c.ogg\" size=\"30?\" />",
             "    </repack_into>",
         },
         ScriptText::UpdateArchiveStart("Data\\enUS\\update-enUS.KEG"),
         {
             "     <!-- migrate previous files -->",
             "     <!-- ========== apply patches ========== -->",
             "     <progress message=\"Installing images into update-enUS.KEG\" />",
             "     <repack type=\"copypatch\" input0_channel1=\"l &amp; l.img\" to=\"Locale\\l.img\" size=\"5?\" />",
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
    EXPECT_EQ(WriteAll(), expected);
    EXPECT_EQ(script.result.code, 0) << script.result.message;
    // Entries are taken out once written, so an empty map shows that none was left behind.
    EXPECT_TRUE(script.patchFiles.empty());
    EXPECT_EQ(script.partialArchiveCount, 1u);

    ExpectTheEngineReads(temp.Join("InstallerFileList.xml"));
}

// The walk for left-over files writes delete lines, so what it picks up will be removed from disk.
// A link must not lead it out of the game folder.
TEST_F(PatchScriptTest, LinkedFoldersAndBracedNamesAreLeftOutOfTheLeftOverWalk)
{
    TarnwickTest::TempDir outside;
    outside.Write("victim.Temporary", "x");
    ASSERT_EQ(symlink(outside.Path().c_str(), temp.Join("linked").c_str()), 0);
    // A name in braces has the form of a script symbol such as {InternalArchive}, so in a path it
    // would not stand for itself.
    temp.Write("{OriginalInstallPath}.Temporary", "x");
    // An ordinary match, 3 bytes long; its line proves that the walk ran and did not just find
    // nothing.
    temp.Write("sub/ok.trash", "abc");
    script.internalArchiveName = game + "internal.KEG";
    const std::string text = WriteAll();
    EXPECT_EQ(text.find("victim"), std::string::npos);
    EXPECT_EQ(text.find("OriginalInstallPath"), std::string::npos);
    EXPECT_NE(text.find("   <delete path=\"" + XMLEscape(game) + "sub\\ok.trash\" /><!--  3 -->\r\n"),
              std::string::npos);
}

// The walk is called without a return value to check, so a failed write has to be kept in the
// script's result and stop the later steps.
TEST_F(PatchScriptTest, AWriteThatFailsDuringTheLeftOverWalkIsTheRunsResult)
{
    // Enough left-over files that the writer flushes while the walk runs.
    for (int i = 0; i < 100; ++i) temp.Write("cache/left-over-" + std::to_string(i) + ".Temporary", "x");
    script.internalArchiveName = game + "internal.KEG";
    // The steps are called one by one, as WriteAll expects each of them to succeed.
    ASSERT_EQ(writer.Create(temp.Join("InstallerFileList.xml")).code, 0);
    WriteScriptSetup(script);
    ASSERT_EQ(script.result.code, 0);
    {
        // Only the script is written while the walk runs.
        TarnwickTest::Fault fault;
        fault.operation = Tarnwick::Filestack::kWriteAt;
        // Keeps later writes failing too, so a further flush cannot succeed and hide the first
        // error.
        fault.everyAfter = true;
        // Active until the end of this block; the checks below run with writes working again. The
        // fault must be filled in first, since it is passed here.
        TarnwickTest::ScopedFault failing(fault);
        WriteRemovalAndPatchArchives(script);
        // Guards against a walk too short to cause a flush, where the test would prove nothing.
        EXPECT_TRUE(failing.Fired());
    }
    EXPECT_EQ(script.result.code, 3);
    // Checkpoint turns the stored failure into false, and the next section then gives up as well.
    EXPECT_FALSE(script.Checkpoint());
    EXPECT_FALSE(WriteDiskFileSection(script));
}

// Here the game is first copied into a subfolder and the patch applied there, so the script reads
// from the install folder and writes below it.
TEST_F(PatchScriptTest, ATestRealmPatchCopiesTheGameAndWritesIntoTheTestRealm)
{
    temp.Write("Emberfall.app/Contents/Info.plist", "plist");
    temp.Write("WTF/Config.txt", "config");
    script.internalArchiveName = game + "internal.KEG";
    script.commands.testRealmFolder = "QelTest\\";
    // Must be the install folder followed by testRealmFolder, as the lines copied and the archives
    // updated are to meet in one place.
    script.gameFolder = game + "QelTest\\";
    script.commands.launcherPath = "Launcher.app";
    script.core = true;
    SetLocales({"base", "enUS"});
    script.spareUsable[1] = true;
    // Set so that the check after the run can show it was cleared.
    UninstallFolder = "\\Applications\\Uninstall\\";
    DiskFileEntry entry;
    SetLocale(entry.locale, "base");
    script.testRealmFiles.emplace("Emberfall.app\\Contents\\Info.plist", entry);
    script.testRealmFiles.emplace("WTF\\Config.txt", entry);
    // Not on disk and not in a spare archive, so the copy block has no line for it.
    script.testRealmFiles.emplace("Missing.txt", entry);
    entry.inSpare = true;
    // The 9 is used for Spare.txt, since it has no file on disk to measure; the other two sizes, 5
    // and 6, are the lengths of "plist" and "config".
    entry.spareSize = 9;
    SetLocale(entry.locale, "enUS");
    script.testRealmFiles.emplace("Spare.txt", entry);
    script.testRealmFiles.emplace("Patched.txt", entry);
    // The patch supplies this file itself, so it is left out of the copy block even though it is
    // listed for copying.
    script.patchFiles.emplace("Patched.txt", PatchFile::Listed("p", 1, "enUS", false));
    PatchFile uninstaller = Loose("Uninstall.ptc", 3, "base");
    // This mark keeps the entry out of the script, which is checked below by searching for its
    // name.
    uninstaller.uninstallerFile = true;
    script.patchFiles.emplace("Uninstall.exe", uninstaller);
    script.deleteList.insert("Emberfall.app");

    const std::string g = XMLEscape(game);
    const std::string text = WriteAll();
    EXPECT_TRUE(UninstallFolder.empty());
    // Files from the spare archive come first, inside one archive element, followed by those read
    // from disk.
    const std::string block = ScriptText::Join({{
        "   <repack_into type=\"file\">",
        "    <target location=\"root\">",
        "     <create_folder path=\"" + g + "QelTest\\\" conflict=\"replace\" />",
        "     <archive origin=\"root\" channel=\"0\" path=\"" + g + "Data\\enUS\\spare-enUS.KEG\">",
        "      <repack input0=\"Spare.txt\" to=\"" + g + "QelTest\\Spare.txt\" size=\"9\" />",
        "     </archive>",
        "     <repack input0=\"" + g + "Emberfall.app\\Contents\\Info.plist\" to=\"" + g +
            "QelTest\\Emberfall.app\\Contents\\Info.plist\" size=\"5\" />",
        "     <repack input0=\"" + g + "WTF\\Config.txt\" to=\"" + g + "QelTest\\WTF\\Config.txt\" size=\"6\" />",
        "    </target>",
        "   </repack_into>",
    }});
    EXPECT_NE(text.find(block), std::string::npos) << text;
    // The delete list looks into the test realm, which has no game yet; the archives and the launcher
    // are those of the test realm; the uninstaller is not touched.
    EXPECT_EQ(text.find("<delete type=\"recursive_folder\" path=\"QelTest\\Emberfall.app\""), std::string::npos);
    EXPECT_NE(text.find("container=\"QelTest\\Data\\enUS\\update-enUS.KEG\""), std::string::npos);
    // The launcher path gains the QelTest prefix here because the install folder is still the live
    // game's.
    EXPECT_NE(text.find("<launch_on_shutdown path=\"QelTest\\Launcher.app\" />"), std::string::npos);
    EXPECT_EQ(text.find("Uninstall"), std::string::npos);
    ExpectTheEngineReads(temp.Join("InstallerFileList.xml"));
}

// A loose file marked as reverted is patched from origin.KEG instead of from the copy on disk.
TEST_F(PatchScriptTest, RevertedLooseFilesNeedTheOriginArchive)
{
    script.core = false;
    SetLocales({"enUS"});
    PatchFile file = Loose("Emberfall.exe.ptc", 5, "enUS");
    file.revert = true;
    script.patchFiles.emplace("Emberfall.exe", file);
    ASSERT_EQ(writer.Create(temp.Join("InstallerFileList.xml")).code, 0);

    // Neither Data\origin.KEG nor the one a folder up: the run stops naming the archive.
    EXPECT_FALSE(WriteDiskFileSection(script));
    EXPECT_EQ(script.result.code, 3);
    // Joins two texts of the localization table: "%s is missing." with the last path tried, and
    // "Call us." after a space.
    EXPECT_EQ(script.result.message, "..\\Data\\origin.KEG is missing. Call us.");

    // One folder up it is found and used; the patched file also goes into the rebuilt spare.
    script.result = OpResult();
    // Placed in the Data folder directly below the install folder, and empty, because the section
    // only needs the file to exist.
    temp.Write("Data/origin.KEG", "");
    EXPECT_TRUE(WriteDiskFileSection(script));
    writer.Close();
    const std::string text = temp.Read("InstallerFileList.xml");
    EXPECT_NE(
        text.find(
            "    <archive origin=\"root\" channel=\"0\" path=\"" + XMLEscape(game) +
            "Data\\origin.KEG\">\r\n"
            "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Emberfall.exe\" "
            "input1=\"Emberfall.exe.ptc\" to=\"" +
            XMLEscape(game) +
            "Emberfall.exe\" size=\"5?\" /></repack_into>\r\n"
            "    </archive>\r\n"),
        std::string::npos)
        << text;
    // The line for the spare archive is only stored at this point; the section that rebuilds the
    // archives does not run in this test.
    ASSERT_EQ(script.spareLinesFromOrigin.size(), 1u);
    EXPECT_TRUE(script.patchFiles.empty());
}

// The cases form one sequence, as the function compares each extension with the last one. "IMG"
// after "img" is the same run and gives nothing; "img" after "tbl" starts a new run and gives its
// message again.
TEST_F(PatchScriptTest, ProgressMessagesStandBeforeEachRunOfOneExtension)
{
    const struct {
        const char* extension;
        bool written;
        const char* message;
    } cases[] = {
        {"img", true, "Installing images into update-3.KEG"},
        {"IMG", false, ""},
        {"img", false, ""},
        {"tbl", true, "Installing data &amp; more into update-3.KEG"},
        {"img", true, "Installing images into update-3.KEG"},
    };
    // Matches none of the extensions used, so the first case must write a message. It lives
    // outside the loop because the function updates it.
    std::string last = "<none>";
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(MakeInstallProgressMessage(c.extension, &last, "Data\\update-3.KEG", &message), c.written)
            << c.extension;
        if (c.written) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(PatchScriptTest, TheDefaultKeyTextHasTheFormTheEngineReads)
{
    // With the global empty, the getter has to supply its own text.
    PatchArchiveKeyText.clear();
    const std::string key = GetPatchArchiveKeyText();
    // 512 digits, a slash, eight characters and the eight of "/ARCHIVE" make 529.
    ASSERT_EQ(key.size(), 529u);
    // Fixes the slash at position 512 and the ending; the eight characters between them may vary.
    EXPECT_EQ(key.substr(512), "/" + key.substr(513, 8) + "/ARCHIVE");
    // The first character that is not an upper-case hex digit is the slash, so all 512 before it
    // are digits.
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), 512u);
}

}  // namespace
