/*
 * Tests how a patch's list files become maps of files, and how the folder of the installed game is
 * found. Tests that compare a whole map pack short list texts into a patch archive and read
 * patch.lst first, so that the other lists have entries to mark or remove. They then compare the
 * map as lines of text. Paths match without regard to case, and with the core layout one path may
 * have an entry for each locale. The last two tests lay out folders and registry values and check
 * the install and uninstall folders that come back.
 */
#include "Installer/Source/Game/PatchFiles.h"

#include <cstring>

#include "GameFixture.h"
#include "Shared/KRegCompat/KRegCompat.h"
#include "fixtures/RedirectedFolders.h"

namespace {

class PatchLists : public GameFixture {
protected:
    // path -> (locale, patch name, size, flags as a string of letters) for a compact comparison:
    // l located, o optionalOnDisk, d deleteMarker, r revert, h onDisk, u uninstallerFile, q runOnce.
    static std::vector<std::string> Describe(const PatchFileMap& files)
    {
        std::vector<std::string> lines;
        for (const auto& entry : files) {
            const PatchFile& f = entry.second;
            std::string flags;
            if (f.located) flags += 'l';
            if (f.optionalOnDisk) flags += 'o';
            if (f.deleteMarker) flags += 'd';
            if (f.revert) flags += 'r';
            if (f.onDisk) flags += 'h';
            if (f.uninstallerFile) flags += 'u';
            if (f.runOnce) flags += 'q';
            // Lines are added in map order, so comparing the result also checks how the entries
            // are sorted.
            lines.push_back(entry.first + "|" + f.locale + "|" + f.patchName + "|" + std::to_string(f.size) + "|" +
                            flags);
        }
        return lines;
    }
};

TEST_F(PatchLists, PatchFilesSortByExtensionThenPathWithoutCase)
{
    // Files without an extension come first, then .img, .tbl and .xml. Within one extension the
    // whole path decides, ignoring case, so "a\y.IMG" stands before "B\x.img".
    PatchFileMap files;
    // A dot in a folder's name is no extension.
    for (const char* path : {"Z\\b.xml", "a\\c.tbl", "B\\x.img", "a\\y.IMG", "v1.tbl\\NOTES", "README"})
        files.emplace(path, PatchFile());
    std::vector<std::string> order;
    for (const auto& entry : files) order.push_back(entry.first);
    EXPECT_EQ((std::vector<std::string>{"README", "v1.tbl\\NOTES", "a\\y.IMG", "B\\x.img", "a\\c.tbl", "Z\\b.xml"}),
              order);

    // Differs from "a\c.tbl" only in case, so it is an equal key. The map keeps both entries
    // instead of replacing the first.
    files.emplace("a\\C.TBL", PatchFile::Listed("", 0, "deDE", false));
    EXPECT_EQ(2u, files.count("A\\c.tbl")) << "one path may hold one entry per locale";
    // The last argument says whether the locale must match. With true, DEDE finds deDE because
    // case is ignored, and frFR finds nothing. With false, frFR settles for the path's first
    // entry, the one without a locale.
    EXPECT_EQ("deDE", std::string(FindPatchFile(files, "a\\c.tbl", "DEDE", true)->second.locale));
    EXPECT_EQ(files.end(), FindPatchFile(files, "a\\c.tbl", "frFR", true));
    EXPECT_EQ("", std::string(FindPatchFile(files, "a\\c.tbl", "frFR", false)->second.locale)) << "first of the path";
}

TEST_F(PatchLists, ReadsTheListsOfTheCoreLayout)
{
    // A line of patch.lst holds a path, a patch name and a locale, and may end in \r, \n or both.
    // The prefix D: makes a delete marker, which has no patch name. Lines with X: and the lone "q"
    // leave no entry and cause no error.
    OpenPatch({
        {"patch.lst", "Data\\a.tbl;a.ptc;enUS\r\nData\\a.tbl;a-de.ptc;deDE\r\nD:Data\\gone.xml;deDE\r\n"
                      "X:Data\\ignored.xml;enUS\r\nq\r\nQCF\\runonce.QCF;r.ptc;base\nUninstall.exe;u.ptc;base\r"
                      "Extra\\only.xml;e.ptc;base\r\n b.txt ; b.ptc ;enUS\r\nMissing.txt;none.ptc;base\r\n"
                      "DATA\\A.TBL;a-fr.ptc;frFR\r\n"},
        {"a.ptc", "12345"},
        {"a-de.ptc", "123"},
        {"r.ptc", "1"},
        {"u.ptc", "22"},
        {"e.ptc", "e"},
        {" b.ptc ", "bb"},
        {"revert.lst", "Data\\a.tbl;deDE\r\n"},
        {"expansiononly.lst", "extra\\ONLY.xml\r\n"},
        {"hdfiles.lst", "Uninstall.exe;base\r\nQCF\\RunOnce.qcf;enUS\r\nLoose.txt;base\r\n"},
        {"optional.lst", "uninstall.exe\r\n"},
        {"qeltest.lst", "Test.txt;enUS\r\nx\r\n"},
        {"delete.lst", "Old\\File.txt\r\nold\\file.TXT\r\nOther\r\n"},
    });
    PatchFileMap files;
    DiskFileMap disk;
    TestRealmFileMap test;
    UninstallerFileNames uninstaller;
    DeleteList deletes;
    // patch.lst goes first, because the revert, hard disk and optional lists mark entries it has
    // put into the map and add none of their own. The expansion list removes an entry:
    // Extra\only.xml is gone from the result below.
    ASSERT_EQ(kResultSuccess, ReadPatchList(true, &files).code);
    ASSERT_EQ(kResultSuccess, ReadExpansionOnlyList(&files).code);
    ASSERT_EQ(kResultSuccess, ReadRevertList(true, &files).code);
    ASSERT_EQ(kResultSuccess, ReadHardDiskFileList(true, &files, &disk, &uninstaller).code);
    ASSERT_EQ(kResultSuccess, ReadQelTestList(true, &test).code);
    ASSERT_EQ(kResultSuccess, ReadOptionalList(&files).code);
    ASSERT_EQ(kResultSuccess, ReadDeleteList(&deletes).code);

    // Sizes are those of the patches in the archive: a.ptc holds "12345" and gives 5, while
    // none.ptc is absent and gives 0, yet its file stays listed. The revert line for deDE marks
    // that locale's entry and leaves enUS alone. A delete marker counts as located although it has
    // no patch.
    EXPECT_EQ((std::vector<std::string>{
                  "Uninstall.exe|base|u.ptc|2|ohu",
                  "QCF\\runonce.QCF|base|r.ptc|1|q",  // hdfiles names it for enUS only
                  "Data\\a.tbl|enUS|a.ptc|5|",
                  "Data\\a.tbl|deDE|a-de.ptc|3|r",
                  "DATA\\A.TBL|frFR|a-fr.ptc|0|",  // a path's later line goes after its earlier ones
                  "Missing.txt|base|none.ptc|0|",
                  " b.txt |enUS| b.ptc |2|",  // blanks are kept
                  "Data\\gone.xml|deDE||0|ld",
              }),
              Describe(files));
    // Loose.txt is kept here although patch.lst does not name it. The disk map holds the lines of
    // hdfiles.lst whether or not they find an entry to mark.
    ASSERT_EQ(3u, disk.size());
    EXPECT_STREQ("enUS", FindDiskFileEntry(disk, "qcf\\runonce.qcf", "enus", true)->second.locale);
    // UninstallLocalization.xml is not in the list; the reader adds it by itself.
    EXPECT_EQ((UninstallerFileNames{"Uninstall.exe", "UninstallLocalization.xml"}), uninstaller);
    // The line "x" has no locale and is left out without an error.
    ASSERT_EQ(1u, test.size());
    EXPECT_STREQ("enUS", test.begin()->second.locale);
    EXPECT_EQ((DeleteList{"Old\\File.txt", "Other"}), deletes) << "one entry per path, whatever its case";
}

// hdfiles.lst names its paths in any order and case; each line marks the entry of its own locale
// only, wherever in the map the line before it was found.
TEST_F(PatchLists, EachLooseFileMarksTheEntryOfItsLocaleWhateverTheOrderOfTheLines)
{
    // The archive holds none of the patches, so the sizes are all 0. ab.txt and zz.txt are not in
    // patch.lst: one sorts between a.txt and b.txt, the other behind the last .txt entry, so a
    // lookup that finds nothing is followed by ones that must still succeed.
    OpenPatch({
        {"patch.lst", "a.txt;a1.ptc;enUS\r\na.txt;a2.ptc;deDE\r\na.txt;a3.ptc;frFR\r\nb.txt;b.ptc;base\r\n"
                      "c.dat;c.ptc;base\r\nd.txt;d1.ptc;enUS\r\nd.txt;d2.ptc;deDE\r\ne.txt;e.ptc;base\r\n"},
        {"hdfiles.lst",
         "C.DAT;base\r\nA.txt;deDE\r\na.txt;frFR\r\nab.txt;base\r\nb.txt;enUS\r\nd.TXT;deDE\r\nzz.txt;base\r\n"
         "d.txt;enUS\r\nc.dat;base\r\nE.txt;base\r\n"},
    });
    PatchFileMap files;
    DiskFileMap disk;
    UninstallerFileNames uninstaller;
    ASSERT_EQ(kResultSuccess, ReadPatchList(true, &files).code);
    ASSERT_EQ(kResultSuccess, ReadHardDiskFileList(true, &files, &disk, &uninstaller).code);
    EXPECT_EQ((std::vector<std::string>{
                  "c.dat|base|c.ptc|0|h",
                  "a.txt|enUS|a1.ptc|0|",
                  "a.txt|deDE|a2.ptc|0|h",
                  "a.txt|frFR|a3.ptc|0|h",
                  "b.txt|base|b.ptc|0|",  // listed for enUS only, and after a path between it and a.txt
                  "d.txt|enUS|d1.ptc|0|h",
                  "d.txt|deDE|d2.ptc|0|h",
                  "e.txt|base|e.ptc|0|h",
              }),
              Describe(files));
    // One entry for each line. C.DAT and c.dat both stay although path and locale agree, whereas
    // the delete list merges such repeats.
    EXPECT_EQ(10u, disk.size());
}

TEST_F(PatchLists, WithoutTheCoreLayoutEntriesHaveNoLocale)
{
    OpenPatch({
        {"patch.lst", "Data\\a.tbl;a.ptc;enUS\r\nD:Data\\b.tbl;enUS\r\n"},
        {"revert.lst", "Data\\a.tbl;deDE\r\n"},
        {"hdfiles.lst", "Data\\a.tbl;deDE\r\n"},
    });
    PatchFileMap files;
    DiskFileMap disk;
    UninstallerFileNames uninstaller;
    ASSERT_EQ(kResultSuccess, ReadPatchList(false, &files).code);
    ASSERT_EQ(kResultSuccess, ReadRevertList(false, &files).code);
    ASSERT_EQ(kResultSuccess, ReadHardDiskFileList(false, &files, &disk, &uninstaller).code);
    // The revert and hard disk lines say deDE and the patch line said enUS, yet both marks land on
    // the one entry, because no locale is kept or compared here.
    EXPECT_EQ((std::vector<std::string>{"Data\\a.tbl||a.ptc|0|rh", "Data\\b.tbl|||0|ld"}), Describe(files));
    EXPECT_STREQ("", disk.begin()->second.locale);

    // With Qel.mfil listed files keep their locale, delete markers still do not.
    SetBootstrapPathHasMfil(true);
    // A map of its own, so that entries from the first reading cannot mix with these.
    PatchFileMap mfil;
    ASSERT_EQ(kResultSuccess, ReadPatchList(false, &mfil).code);
    EXPECT_EQ((std::vector<std::string>{"Data\\a.tbl|enUS|a.ptc|0|", "Data\\b.tbl|||0|ld"}), Describe(mfil));
}

TEST_F(PatchLists, MissingListsAndPathsThatLeaveTheGameFolder)
{
    // Optional lists may be missing; required ones may not.
    OpenPatch({{"unrelated.txt", "x"}});
    PatchFileMap files;
    DiskFileMap disk;
    TestRealmFileMap test;
    UninstallerFileNames uninstaller;
    DeleteList deletes;
    EXPECT_EQ(kResultSuccess, ReadExpansionOnlyList(&files).code);
    EXPECT_EQ(kResultSuccess, ReadOptionalList(&files).code);
    EXPECT_EQ(kResultSuccess, ReadQelTestList(true, &test).code);
    EXPECT_EQ(kResultError, ReadPatchList(true, &files).code);
    EXPECT_EQ(kResultError, ReadRevertList(true, &files).code);
    EXPECT_EQ(kResultError, ReadHardDiskFileList(true, &files, &disk, &uninstaller).code);
    // A failed reading does not add even the name that the reader otherwise supplies by itself.
    EXPECT_TRUE(uninstaller.empty());
    EXPECT_EQ(kResultError, ReadDeleteList(&deletes).code);

    const struct {
        const char* list;
        const char* text;
        const char* message;
    } cases[] = {
        {"patch.lst", "ok.txt;a\r\n..\\..\\etc\\passwd;p\r\n",
         "patch.lst, line 2: the path \"..\\..\\etc\\passwd\" is refused: "},
        {"patch.lst", "ok.txt;a\r\n\r\nD:\\abs.txt\r\n", "patch.lst, line 3: the path \"\\abs.txt\" is refused: "},
        {"hdfiles.lst", "a\\..\\..\\b;base\r\n", "hdfiles.lst, line 1: the path \"a\\..\\..\\b\" is refused: "},
        {"qeltest.lst", "ok\r\nC:x\r\n", "qeltest.lst, line 2: the path \"C:x\" is refused: "},
        {"delete.lst", "/etc\r\n", "delete.lst, line 1: the path \"/etc\" is refused: "},
        {"delete.lst", "a\tb\r\n", "delete.lst, line 1: the path \"a\tb\" is refused: "},
    };
    for (const auto& c : cases) {
        // Earlier archives stay open at the same priority, so each case relies on its list being
        // found in the newest one. hdfiles.lst and patch.lst are in every archive, with a plain
        // line where they are not the list under test.
        std::vector<TarnwickTest::ArchiveEntry> entries = {{c.list, c.text}};
        for (const char* other : {"hdfiles.lst", "patch.lst"}) {
            if (std::strcmp(other, c.list) != 0) entries.push_back({other, "p;p\r\n"});
        }
        OpenPatch(entries);
        PatchFileMap f;
        DiskFileMap d;
        TestRealmFileMap t;
        UninstallerFileNames u;
        DeleteList l;
        const std::string list = c.list;
        // The delete list is the last branch and takes whatever name is left, so a row for another
        // list needs its own branch here.
        const OpResult result = list == "patch.lst"     ? ReadPatchList(true, &f)
                                : list == "hdfiles.lst" ? ReadHardDiskFileList(true, &f, &d, &u)
                                : list == "qeltest.lst" ? ReadQelTestList(true, &t)
                                                        : ReadDeleteList(&l);
        EXPECT_EQ(kResultError, result.code) << c.text;
        EXPECT_EQ(c.message, result.message.substr(0, std::strlen(c.message))) << result.message;
    }
}

TEST_F(PatchLists, TheInstalledGameIsTheBootstrapFolderWhenItHoldsTheGame)
{
    TarnwickTest::RedirectedFolders folders(temp_.Join("home"));
    SetBootstrapPath(Folder());
    // The preset value shows whether a failed search touches the uninstall folder. It must stay
    // "before", while a success empties it.
    std::string install, uninstall = "before";
    const OpResult missing = LocateInstalledGame(&install, &uninstall, false);
    EXPECT_EQ(kResultError, missing.code);
    // The part in angle brackets is a symbol without a text. The contact sentence is readable
    // because the fixture sets it before each test.
    EXPECT_EQ("<FileEmberfall.appNotFound> Contact support.", missing.message);
    EXPECT_EQ("before", uninstall);

    // An empty folder with the bundle's name is enough for the game to count as present.
    temp_.MakeFolder("game/Emberfall.app");
    ASSERT_EQ(kResultSuccess, LocateInstalledGame(&install, &uninstall, false).code);
    EXPECT_EQ(Folder(), install);
    EXPECT_EQ(Folder(), GetDestinationPath());
    EXPECT_EQ("", uninstall);
    // With true the answer is the test realm's folder below the game, which this test has not made
    // beforehand. The destination path follows it.
    ASSERT_EQ(kResultSuccess, LocateInstalledGame(&install, &uninstall, true).code);
    EXPECT_EQ(Folder() + "QelTest\\", install);
    EXPECT_EQ(Folder() + "QelTest\\", GetDestinationPath());
}

TEST_F(PatchLists, OtherwiseTheRegistryNamesTheGameAndItsUninstaller)
{
    TarnwickTest::RedirectedFolders folders(temp_.Join("home"));
    // This folder will exist but hold no Emberfall.app, so the search has to go on to the
    // registry.
    SetBootstrapPath(ToInternalPath(temp_.Join("updater/")));
    temp_.MakeFolder("updater");
    temp_.MakeFolder("installed/Emberfall.app");
    temp_.MakeFolder("trial");
    temp_.Write("uninstall/Uninstall.exe", "u");
    const char* key = "Software\\Tarnwick\\Emberfall";
    // The values name the bundle and the uninstaller themselves, but the answers are the folders
    // around them: "installed/Emberfall.app" gives "installed/", and "uninstall/Uninstall.exe"
    // gives "uninstall/".
    ASSERT_TRUE(KRegSaveString(key, "InstallPath", 4, temp_.Join("installed/Emberfall.app").c_str()));
    ASSERT_TRUE(KRegSaveString(key, "UninstallPath", 4, temp_.Join("uninstall/Uninstall.exe").c_str()));
    ASSERT_TRUE(KRegSaveString("Emberfall Trial", "InstallPath", 1, temp_.Join("trial").c_str()));
    // The symbol joins the key and the value's name with a slash. The key itself uses backslashes,
    // so the slash marks where the name begins.
    GetProductSymbolTable().SetSymbol("BaseInstallRegistryKey", std::string(key) + "/InstallPath");
    GetProductSymbolTable().SetSymbol("BaseUninstallRegistryKey", std::string(key) + "/UninstallPath");

    std::string install, uninstall;
    const OpResult result = LocateInstalledGame(&install, &uninstall, false);
    // Cleared before the assertion, which leaves the test at once when it fails. The fixture does
    // not reset this table, so the symbols would reach later tests. They are set again for the
    // second search.
    GetProductSymbolTable().Clear();
    ASSERT_EQ(kResultSuccess, result.code) << result.message;
    EXPECT_EQ(ToInternalPath(temp_.Join("installed/")), install);
    EXPECT_EQ(ToInternalPath(temp_.Join("uninstall/")), uninstall);
    GetProductSymbolTable().SetSymbol("BaseInstallRegistryKey", std::string(key) + "/InstallPath");
    GetProductSymbolTable().SetSymbol("BaseUninstallRegistryKey", std::string(key) + "/UninstallPath");
    ASSERT_EQ(kResultSuccess, LocateInstalledGame(&install, &uninstall, true).code);
    GetProductSymbolTable().Clear();
    EXPECT_EQ(ToInternalPath(temp_.Join("installed/QelTest/")), install);
    EXPECT_EQ("", uninstall) << "the live game's uninstaller is not the test realm's";

    // A trial (Qel.mfil beside the updater) is found under its own key.
    SetBootstrapPathHasMfil(true);
    // The product symbols are cleared by now, so the trial is found without them.
    ASSERT_EQ(kResultSuccess, LocateInstalledGame(&install, &uninstall, false).code);
    // This value is a folder and not a bundle, so no last part is cut off: "trial" gives "trial/".
    EXPECT_EQ(ToInternalPath(temp_.Join("trial/")), install);
}

}  // namespace
