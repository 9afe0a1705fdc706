/*
 * Builds small archives on disk, scans them, and checks which archive each patch file is found in.
 * Most tests follow one path: Keg writes the archives, BaseFiles or the test lists what the patch
 * names, ScanInstalledArchives fills in source and size, and Source reads the result back. The
 * order in which archives rank is the main subject, along with files carried over from update
 * archives, the fallback one folder up and the errors that stop a scan. The last two tests cover
 * the spare archive and the zeroing of fonts.
 */
#include "Installer/Source/Game/ArchiveScan.h"

#include <set>

#include "GameFixture.h"

namespace {

class Scan : public GameFixture {
protected:
    // A core-layout game in enUS: core.KEG holds a.txt and r.txt, the language archive l.txt.
    void CoreGame(const std::string& under = "")
    {
        // The lengths matter: big.txt has 10 bytes here and is listed with size 3 in BaseFiles,
        // while a.txt has 6 and is listed with 9. One size must therefore be raised by the scan
        // and the other kept.
        Keg(under + "Data/core.KEG", {{"a.txt", "core-a"}, {"r.txt", "core-r"}, {"big.txt", "0123456789"}});
        Keg(under + "Data/enUS/lang-enUS.KEG", {{"l.txt", "lang"}});
        Keg(under + "Data/enUS/voice-enUS.KEG", {{"v.txt", "voice"}});
    }

    // The patch's files: a.txt, r.txt (to revert) and big.txt, all "base".
    static PatchFileMap BaseFiles()
    {
        PatchFileMap files;
        files.emplace("a.txt", PatchFile::Listed("a.ptc", 9, "base", false));
        PatchFile revert = PatchFile::Listed("r.ptc", 2, "base", false);
        // Only this entry carries the revert flag, so r.txt and a.txt can be in the same archives
        // and still get different sources.
        revert.revert = true;
        files.emplace("r.txt", revert);
        files.emplace("big.txt", PatchFile::Listed("big.ptc", 3, "base", false));
        return files;
    }

    static std::string Source(const PatchFileMap& files, const std::string& path)
    {
        const auto it = files.find(path);
        if (it == files.end()) return "<none>";
        return it->second.sourceArchive ? it->second.sourceArchive : "<unlocated>";
    }
};

TEST_F(Scan, LocatesEachFileInTheHighestArchiveAndRevertFilesBeforeTheUpdates)
{
    CoreGame();
    Keg("Data/update.KEG", {{"a.txt", "upd-a"}, {"r.txt", "upd-r"}});
    PatchFileMap files = BaseFiles();
    // Listed for enUS while the first scan runs for base, so it has to pass through that scan
    // untouched.
    files.emplace("l.txt", PatchFile::Listed("l.ptc", 1, "enUS", false));
    bool primary = true;
    const OpResult result = ScanInstalledArchives("base", Folder(), &files, 2, false, &primary);
    ASSERT_EQ(kResultSuccess, result.code) << result.message;
    EXPECT_TRUE(primary);
    EXPECT_EQ("Data\\update.KEG", Source(files, "a.txt"));
    EXPECT_EQ("Data\\core.KEG", Source(files, "r.txt")) << "revert files are located before the updates open";
    EXPECT_EQ(10u, files.find("big.txt")->second.size) << "raised to the installed size";
    EXPECT_EQ(9u, files.find("a.txt")->second.size) << "the patch data is larger";
    EXPECT_EQ("<unlocated>", Source(files, "l.txt")) << "another locale's entry waits for its own scan";
    EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr)) << "every archive of the scan is closed again";

    // The second scan works on the same map, adding the source of l.txt to what the base scan
    // already filled in.
    ASSERT_EQ(kResultSuccess, ScanInstalledArchives("enUS", Folder(), &files, 2, false, &primary).code);
    EXPECT_EQ("Data\\enUS\\lang-enUS.KEG", Source(files, "l.txt"));
}

TEST_F(Scan, CarriesOverTheUpdateArchivesThePatchReplaces)
{
    const struct {
        std::vector<int> present;  // 1: the plain update archive, n: update-n
        // Counted from 0, while archive names count from 1: update.KEG has index 0 and update-n
        // index n-1. With patchIndex 1 the first archive is left alone and update-2, at index 1,
        // is carried over. With 3, update-4 and update-9 are, at indexes 3 and 8.
        int32_t patchIndex;
        std::set<std::string> carried;
    } cases[] = {
        {{1, 2}, 0, {"u1.txt", "u2.txt", "gone.txt"}},
        {{1, 2}, 1, {"u2.txt", "gone.txt"}},
        {{1, 2}, 2, {}},
        {{1, 2, 3, 4, 9}, 3, {"u4.txt", "u9.txt"}},
        {{1, 2, 3, 4, 9}, 8, {"u9.txt"}},
        {{1, 2, 3}, 0, {}},  // the walk starts at update-3, which the patch keeps
    };
    for (const auto& c : cases) {
        // Archives of the previous row would otherwise still be on disk and be scanned with this
        // one's.
        TarnwickTest::RemoveTree(temp_.Join("game"));
        CoreGame();
        for (int n : c.present) {
            // Each archive gets a file named after its own number, so the carried names tell which
            // archives were read. a.txt is in all of them and also named by the patch, so it must
            // not be carried.
            std::vector<TarnwickTest::ArchiveEntry> entries = {{"u" + std::to_string(n) + ".txt", "u"},
                                                               {"a.txt", "named by the patch"}};
            // The third value makes this a deletion entry without contents. It has to be carried
            // over too, or a file that update-2 removed would come back.
            if (n == 2) entries.push_back({"gone.txt", "", true});
            Keg(n == 1 ? "Data/update.KEG" : "Data/update-" + std::to_string(n) + ".KEG", entries);
        }
        PatchFileMap files = BaseFiles();
        bool primary = true;
        const OpResult result = ScanInstalledArchives("base", Folder(), &files, c.patchIndex, false, &primary);
        ASSERT_EQ(kResultSuccess, result.code) << result.message;
        std::set<std::string> carried;
        for (const auto& entry : files) {
            const PatchFile& f = entry.second;
            // Carried entries come in two kinds: files with contents, marked fromUpdateArchive,
            // and deletions, known by their marker together with an empty patch name.
            if (f.fromUpdateArchive || (f.deleteMarker && f.patchName.empty())) {
                carried.insert(entry.first);
                EXPECT_STREQ("base", f.locale);
                EXPECT_TRUE(f.located);
            }
            if (f.fromUpdateArchive) {
                // Takes the archive number from the second character, "9" from "u9.txt", which
                // works only while the numbers in the table have one digit.
                const std::string n = entry.first.substr(1, 1);
                EXPECT_EQ(n == "1" ? "Data\\update.KEG" : "Data\\update-" + n + ".KEG", Source(files, entry.first));
                EXPECT_EQ(1u, f.size);
            }
        }
        EXPECT_EQ(c.carried, carried) << "patchIndex " << c.patchIndex;
        EXPECT_EQ(1u, files.count("a.txt")) << "a file the patch names is not carried over";
    }
}

TEST_F(Scan, DataOneFolderUpIsOpenedThroughTheAlternatePaths)
{
    CoreGame();
    Keg("Data/update.KEG", {{"a.txt", "upd"}});
    temp_.MakeFolder("game/inner");
    PatchFileMap files = BaseFiles();
    bool primary = true;
    // The folder inner exists but has no Data of its own, so the archives can only be reached
    // through "..\Data". The scan reports this by setting primary to false.
    const OpResult result = ScanInstalledArchives("base", Folder() + "inner\\", &files, 2, false, &primary);
    ASSERT_EQ(kResultSuccess, result.code) << result.message;
    EXPECT_FALSE(primary);
    EXPECT_EQ("..\\Data\\core.KEG", Source(files, "r.txt"));
    EXPECT_EQ("..\\Data\\update.KEG", Source(files, "a.txt")) << "the update archives one folder up open too";
}

TEST_F(Scan, AUniversalPatchOpensNoUpdateArchive)
{
    CoreGame();
    Keg("Data/update.KEG", {{"a.txt", "upd"}, {"u.txt", "u"}});
    PatchFileMap files = BaseFiles();
    bool primary = true;
    // patchIndex 0 would carry update.KEG over in an ordinary scan, as the first row of the table
    // test shows. Here the universal flag, passed as true, has to prevent it.
    ASSERT_EQ(kResultSuccess, ScanInstalledArchives("base", Folder(), &files, 0, true, &primary).code);
    // Its files replace what is installed whatever it is; only the files it reverts need a source.
    EXPECT_EQ("Data\\core.KEG", Source(files, "r.txt"));
    EXPECT_EQ("<unlocated>", Source(files, "a.txt"));
    EXPECT_EQ(3u, files.size()) << "nothing carried over";
}

TEST_F(Scan, ARequiredArchiveMissingAtBothPlacesStopsTheScan)
{
    // Core and language archives are present and only the voice archive is absent, so the error
    // can come from no other row. The message shows the name with its locale marker still in
    // place.
    Keg("Data/core.KEG", {{"a.txt", "a"}});
    Keg("Data/enUS/lang-enUS.KEG", {{"l.txt", "l"}});
    PatchFileMap files;
    bool primary = true;
    const OpResult result = ScanInstalledArchives("enUS", Folder(), &files, 0, false, &primary);
    EXPECT_EQ(kResultError, result.code);
    EXPECT_EQ("<CouldntOpenFilevoice-****.KEG> Contact support.", result.message);
    EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
    // Optional archives (the add-on's) may be missing.
    EXPECT_EQ(kResultSuccess, ScanInstalledArchives("base", Folder(), &files, 0, false, &primary).code);
}

TEST_F(Scan, TheOlderLayoutUsesEveryDataArchiveAndNoUpdateArchive)
{
    for (uint32_t i = 0; i < kDataArchiveCount; ++i) {
        const DataArchiveRow& row = kDataArchiveTable[i];
        // Each row that applies without the core archive gets a file of its own and a shared
        // a.txt. The first shows that the row was opened, the second which row wins when several
        // hold the same name.
        if (row.withoutCore)
            Keg(ToNativePath(row.path), {{"row" + std::to_string(i) + ".txt", "r"}, {"a.txt", "data"}});
    }
    // Without a locale no update row qualifies, so what an update archive holds is neither found
    // nor carried over.
    Keg("Data/update.KEG", {{"a.txt", "update"}, {"u.txt", "u"}});
    PatchFileMap files;
    files.emplace("a.txt", PatchFile::Listed("a.ptc", 1, "", false));
    files.emplace("row0.txt", PatchFile::Listed("r.ptc", 1, "", false));
    bool primary = true;
    // The empty locale matches the empty locale of the two entries above.
    const OpResult result = ScanInstalledArchives("", Folder(), &files, 0, false, &primary);
    ASSERT_EQ(kResultSuccess, result.code) << result.message;
    EXPECT_EQ("Data\\addon.KEG", Source(files, "a.txt")) << "the highest row that holds it";
    EXPECT_EQ("Data\\props.KEG", Source(files, "row0.txt"));
    EXPECT_EQ(2u, files.size());
}

TEST_F(Scan, AnArchiveNameThePoolCannotTakeStopsTheScan)
{
    CoreGame();
    // The filler takes 8184 characters and a terminator, which leaves 7 of the 8192 bytes.
    // "Data\core.KEG" needs 14, so the first archive of the scan already fails.
    ASSERT_NE(nullptr, InternArchiveName(std::string(kArchiveNamePoolSize - 8, 'x')));
    PatchFileMap files = BaseFiles();
    bool primary = true;
    const OpResult result = ScanInstalledArchives("base", Folder(), &files, 0, false, &primary);
    EXPECT_EQ(kResultError, result.code);
    EXPECT_EQ("The archive name \"Data\\core.KEG\" does not fit in the 8192 bytes kept for archive names.",
              result.message);
    EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
}

TEST_F(Scan, TheSpareArchiveMarksTheLooseFilesItHolds)
{
    Keg("Data/enUS/spare-enUS.KEG", {{"Loose.txt", "12345"}, {"Base.txt", "12"}, {"New.txt", "1"}});
    DiskFileMap disk;
    TestRealmFileMap test;
    DiskFileEntry entry;
    // One entry serves as the template for all three insertions. Its locale is changed between
    // them, so the entry in the test map is a base one.
    SetLocale(entry.locale, "enUS");
    disk.emplace("loose.txt", entry);
    SetLocale(entry.locale, "base");
    disk.emplace("Base.txt", entry);
    test.emplace("NEW.TXT", entry);
    bool usable = false;
    // Names in the maps and in the archive differ in case on purpose and still have to match.
    // New.txt has no entry in disk, so the call must add one, which brings the count from two to
    // three.
    EXPECT_EQ(kResultSuccess,
              CheckSpareArchive(Folder() + "Data\\enUS\\spare-enUS.KEG", "enUS", true, &usable, &disk, &test).code);
    EXPECT_TRUE(usable);
    ASSERT_EQ(3u, disk.size());
    for (const auto& c :
         {std::make_pair("Loose.txt", 5u), std::make_pair("Base.txt", 2u), std::make_pair("New.txt", 1u)}) {
        const auto it = disk.find(c.first);
        ASSERT_NE(disk.end(), it) << c.first;
        EXPECT_TRUE(it->second.inSpare) << c.first;
        EXPECT_EQ(c.second, it->second.spareSize) << c.first;
    }
    EXPECT_STREQ("enUS", disk.find("New.txt")->second.locale);
    EXPECT_STREQ("base", disk.find("Base.txt")->second.locale) << "the base entry takes the copy";
    // The test-realm list had New.txt for base only: an entry of the locale joins it.
    ASSERT_EQ(2u, test.size());
    EXPECT_TRUE(FindDiskFileEntry(test, "new.txt", "enUS", true)->second.inSpare);
    EXPECT_FALSE(FindDiskFileEntry(test, "new.txt", "base", true)->second.inSpare);

    // A spare archive that does not open leaves the locale without contents.
    bool other = false;
    EXPECT_EQ(kResultSuccess,
              CheckSpareArchive(Folder() + "Data\\deDE\\spare-deDE.KEG", "deDE", true, &other, &disk, &test).code);
    EXPECT_FALSE(other);
    EXPECT_EQ(0u, SpareArchiveContents.count("deDE"));
}

TEST_F(Scan, FixFontsZeroesTheStoredFontsUpToTheFirstMissingOne)
{
    const std::string font1 = "FONT-ONE-BYTES-FONT-ONE";
    const std::string font3 = "FONT-THREE-BYTES";
    Keg("Data/enUS/lang-enUS.KEG", {{"Fonts\\FONTA1.TTF", font1}, {"Fonts\\FONTA3.TTF", font3}, {"x.txt", "keep"}});
    const std::string before = temp_.Read("game/Data/enUS/lang-enUS.KEG");
    // Searching the raw archive for the font works because its bytes are stored there as they are;
    // the assertion below stops the test if they are not.
    const std::string::size_type at = before.find(font1);
    ASSERT_NE(std::string::npos, at);

    EXPECT_FALSE(CheckFonts(Folder() + "Data\\enUS\\lang-enUS.KEG")) << "FONTA2 is missing";
    std::string expected = before;
    // The zeros have the same length as the font, so every other byte keeps its offset and the
    // whole archives can be compared. FONTA3 stays intact because the walk ends at the missing
    // FONTA2.
    expected.replace(at, font1.size(), std::string(font1.size(), '\0'));
    EXPECT_TRUE(expected == temp_.Read("game/Data/enUS/lang-enUS.KEG")) << "only the first font's bytes change";
    EXPECT_FALSE(ZeroArchivedFile(Folder() + "Data\\none.KEG", "Fonts\\FONTA1.TTF"));

    // Through the scan: the flag zeroes the fonts of the font rows before they open.
    Keg("Data/core.KEG", {{"a.txt", "a"}});
    Keg("Data/enUS/voice-enUS.KEG", {{"v.txt", "v"}});
    // Written again because the direct call above already zeroed FONTA1. FONTA2 is still missing,
    // and the scan has to succeed all the same.
    Keg("Data/enUS/lang-enUS.KEG", {{"Fonts\\FONTA1.TTF", font1}});
    FixFontsFlag = true;
    PatchFileMap files;
    bool primary = true;
    ASSERT_EQ(kResultSuccess, ScanInstalledArchives("enUS", Folder(), &files, 0, false, &primary).code);
    EXPECT_EQ(std::string::npos, temp_.Read("game/Data/enUS/lang-enUS.KEG").find(font1));
}

}  // namespace
