/*
 * Runs whole install scripts with delete, create_folder and must_exist elements against real files
 * in a temporary folder, then looks at the disk, the reported messages and the phase that stopped
 * the run. An Outcome carries the load result, the messages and stoppedAt, which is empty when the
 * run went through to the end. Most files are set up under Game, which scripts reach through the
 * location "user"; tests that loop over cases call Restart before setting up a case. Message code
 * 2 is a warning and 3 an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "WholeScriptSupport.h"
#include "fixtures/FaultLayer.h"

namespace {

using WholeScript::Outcome;

class FileOperationsTest : public WholeScript::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // Set once per test, so these texts have to last through Restart(), after which messages
        // are still compared with them.
        GetLocalizationTable().SetSymbol("ErrorDeletingFolder%s", "Could not delete the folder %s.");
        GetLocalizationTable().SetSymbol("RequiredFile%sMissing", "The file %s is missing.");
        GetLocalizationTable().SetSymbol("RequiredFolder%sMissing", "The folder %s is missing.");
    }

    // One pass inside the install folder.
    Outcome RunInGame(const std::string& body)
    {
        return Run("<multipass_install><pass><target location=\"user\">" + body +
                   "</target></pass></multipass_install>");
    }
};

TEST_F(FileOperationsTest, DeletingFilesPlansThemAndTheCommitRemovesThem)
{
    GetGlobalSymbolTable().SetSymbol("OldFile", "old.dat");
    temp_.Write("Game/old.dat", "old");
    temp_.Write("Game/keep.dat", "keep");

    // A warning text is reported whenever the deletion is planned; an optional delete of nothing
    // says nothing, even with a warning text.
    const Outcome run = RunInGame("<delete path=\"{OldFile}\" warning=\"Removing the old data.\"/>"
                                  "<delete path=\"absent.dat\" optional=\"1\" warning=\"never shown\"/>");
    ASSERT_TRUE(run.loaded) << run.load.message;
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.Has(2, "Removing the old data.")) << run.Text();
    EXPECT_FALSE(run.Has(2, "never shown")) << run.Text();
    EXPECT_FALSE(temp_.Has("Game/old.dat"));
    EXPECT_EQ(temp_.Read("Game/keep.dat"), "keep");

    // Without optional the manager's own report of a missing file comes through.
    const Outcome missing = RunInGame("<delete path=\"absent.dat\"/>");
    EXPECT_EQ(missing.messages.size(), 1u) << missing.Text();
    // The EXPECT above does not end the test, so an empty list is handled here before the first
    // message is read.
    EXPECT_GE(missing.messages.empty() ? 0 : missing.messages[0].code, 2);
}

TEST_F(FileOperationsTest, FolderDeletesByTypeAndContents)
{
    // Without optional, a type="folder" delete of a folder with content stops at the conflict
    // check; with it, the folder is left alone in silence. An empty folder goes, and
    // recursive_folder takes the content along. The last case names a folder that does not exist,
    // so Data is left.
    struct Case {
        const char* element;
        bool fileInside;
        const char* stoppedAt;
        bool folderLeft;
        const char* message;
    } cases[] = {
        {"<delete type=\"folder\" path=\"Data\"/>", true, "ConflictCheck", true, "Could not delete the folder "},
        {"<delete type=\"folder\" path=\"Data\" optional=\"1\"/>", true, "", true, nullptr},
        {"<delete type=\"folder\" path=\"Data\"/>", false, "", false, nullptr},
        {"<delete type=\"recursive_folder\" path=\"Data\"/>", true, "", false, nullptr},
        {"<delete type=\"recursive_folder\" path=\"Missing\" optional=\"1\"/>", true, "", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        Restart();
        temp_.MakeFolder("Game/Data");
        if (c.fileInside) temp_.Write("Game/Data/Sub/a.txt", "a");
        const Outcome run = RunInGame(c.element);
        ASSERT_TRUE(run.loaded) << run.load.message;
        EXPECT_EQ(run.stoppedAt, c.stoppedAt) << run.Text();
        EXPECT_EQ(temp_.Has("Game/Data"), c.folderLeft);
        if (c.message != nullptr) {
            EXPECT_TRUE(run.Has(3, std::string(c.message) + temp_.Join("Game/Data") + ".")) << run.Text();
        } else {
            EXPECT_TRUE(run.messages.empty()) << run.Text();
        }
        // A folder that stays must keep its content too; a partial delete would show up here.
        if (c.fileInside && c.folderLeft) {
            EXPECT_EQ(temp_.Read("Game/Data/Sub/a.txt"), "a");
        }
    }
}

TEST_F(FileOperationsTest, DeleteWithSourcePathRemovesUnderTheSourceFolder)
{
    temp_.Write("Game/Old/a.txt", "from the source");
    temp_.Write("Game/a.txt", "target copy");
    // The two locations differ on purpose: against the target, Old\a.txt would lie below the root
    // and not below Game, so the file in Game/Old goes only if the source folder is used.
    const Outcome run = Run("<multipass_install><pass><source location=\"user\"><target location=\"root\">"
                            "<delete path=\"Old\\a.txt\" __use_source_path__=\"1\"/>"
                            "</target></source></pass></multipass_install>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_FALSE(temp_.Has("Game/Old/a.txt"));
    EXPECT_EQ(temp_.Read("Game/a.txt"), "target copy");
}

TEST_F(FileOperationsTest, PathsThatCouldLeaveTheirFolderAndProtectedFoldersAreRefused)
{
    const std::string home = Engine("home");
    struct Case {
        std::string element;
        std::string stoppedAt;
        std::string message;
    } cases[] = {
        {"<target location=\"user\"><delete path=\"..\\outside.txt\"/></target>", "ConflictCheck", "refused"},
        {"<target location=\"user\"><delete path=\"a\\.\\..\\..\\outside.txt\"/></target>", "ConflictCheck", "refused"},
        {"<target location=\"user\"><delete path=\"a&#9;.txt\"/></target>", "ConflictCheck", "refused"},
        {"<target location=\"user\"><create_folder path=\"..\\Elsewhere\"/></target>", "ConflictCheck", "refused"},
        {"<target location=\"user\"><must_exist type=\"file\" path=\"..\\outside.txt\"/></target>", "ConflictCheck",
         "refused"},
        {"<target location=\"root\"><delete type=\"recursive_folder\" path=\"\"/></target>", "ConflictCheck",
         "protected folder"},
        {"<target location=\"root\"><delete type=\"recursive_folder\" path=\"\\usr\\share\" optional=\"1\"/></target>",
         "ConflictCheck", "protected folder"},
        {"<target location=\"root\"><delete type=\"folder\" path=\"" + home + "\"/></target>", "ConflictCheck",
         "protected folder"},
        {"<target location=\"root\"><delete type=\"recursive_folder\" path=\"" + Engine("") + "\"/></target>",
         "ConflictCheck", "protected folder"},
        {"<target location=\"user\"><delete path=\"\"/></target>", "Validate", "Path not specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        Restart();
        // outside.txt lies one level above Game, where ..\outside.txt would land; it and the home
        // notes are files that a wrongly allowed delete could take.
        temp_.Write("outside.txt", "must stay");
        temp_.Write("Game/a.txt", "a");
        temp_.Write("home/notes.txt", "mine");
        const Outcome run = Run("<multipass_install><pass>" + c.element + "</pass></multipass_install>");
        ASSERT_TRUE(run.loaded) << run.load.message;
        EXPECT_EQ(run.stoppedAt, c.stoppedAt) << run.Text();
        EXPECT_TRUE(run.Has(3, c.message)) << run.Text();
        EXPECT_EQ(temp_.Read("outside.txt"), "must stay");
        EXPECT_EQ(temp_.Read("home/notes.txt"), "mine");
        EXPECT_EQ(temp_.Read("Game/a.txt"), "a");
        EXPECT_FALSE(temp_.Has("Elsewhere"));
    }
}

TEST_F(FileOperationsTest, RecursiveDeletesStayBelowWhatTheInstallOwns)
{
    // The mount table as the kernel writes it (a blank in a mount point as "\040"), moved here so
    // that a folder of the test counts as a mounted volume.
    const std::string mounts = "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                               "36 21 8:17 / " +
                               temp_.Join("Media/Other") + "\\040Disc rw - ext4 /dev/sdb1 rw\n";
    // The variable names the file the mount table is read from. The file itself is written in each
    // case, after Restart.
    setenv("TARNWICK_MOUNT_TABLE", temp_.Join("mountinfo").c_str(), 1);
    // The table's "Other\040Disc" must be decoded to "Other Disc" for this folder to count as
    // mounted.
    const std::string disc = Engine("Media\\Other Disc");
    struct Case {
        std::string path;  // below the root location
        bool refused;
    } cases[] = {
        {"\\var", true},
        {"\\opt", true},
        {"\\srv", true},
        {"\\mnt", true},
        {"\\media", true},
        {"\\home", true},
        {"\\tmp", true},
        // A mounted volume and the folders that hold one.
        {disc, true},
        {Engine("Media"), true},
        // The folders that hold the installation.
        {Engine("Library\\Games"), true},
        {Engine("Library"), true},
        // What the game's own scripts delete.
        {Engine("Library\\Games\\Emberfall\\Cache\\QDB"), false},
        {Engine("Library\\Games\\Emberfall\\Old.app"), false},
        {Engine("Media\\Other Disc\\Saves"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Restart();
        // Moves the installation down to Library/Games/Emberfall, which makes Library and
        // Library/Games folders that hold it, so deleting either must be refused.
        GetInstallerState().installFolder = Engine("Library\\Games\\Emberfall") + "\\";
        temp_.Write("mountinfo", mounts);
        temp_.Write("Library/Games/Emberfall/Cache/QDB/a.qdb", "a");
        temp_.Write("Library/Games/Emberfall/Old.app/Contents/Info.plist", "old");
        temp_.Write("Media/Other Disc/Saves/one.sav", "one");
        // True when the path begins with the test's own root. compare shortens the range for short
        // paths such as \var, so they simply do not match.
        const bool inTest = c.path.compare(0, Engine("").size(), Engine("")) == 0;
        // Whatever the outcome, nothing outside the test's folder is ever removed: the run stops at
        // the conflict check there, and no removal or move could happen anyway.
        const std::string stop = inTest ? "" : "<must_exist type=\"file\" path=\"" + Engine("nothing") + "\"/>";
        // The cases outside the test name real system folders, so their deletes, folder removals
        // and moves are made to fail. With everyAfter set, nth = 1 fails the first call and those
        // after it, while nth = 0 leaves the calls alone.
        TarnwickTest::Fault blocked;
        blocked.everyAfter = true;
        blocked.nth = inTest ? 0 : 1;
        blocked.operation = Tarnwick::Filestack::kDelete;
        // The guards live until the end of this loop turn, so they cover the whole run below.
        TarnwickTest::ScopedFault noDelete(blocked);
        blocked.operation = Tarnwick::Filestack::kRemoveDirectory;
        TarnwickTest::ScopedFault noRemove(blocked);
        blocked.operation = Tarnwick::Filestack::kMove;
        TarnwickTest::ScopedFault noMove(blocked);
        const Outcome run = Run("<multipass_install><pass><target location=\"root\">"
                                "<delete type=\"recursive_folder\" path=\"" +
                                c.path + "\" optional=\"1\"/>" + stop + "</target></pass></multipass_install>");
        ASSERT_TRUE(run.loaded) << run.load.message;
        EXPECT_EQ(run.Has(3, "protected folder"), c.refused) << run.Text();
        // Outside the test the added must_exist stops the run in any case, so stoppedAt says
        // nothing there and the protected folder message is the evidence.
        if (inTest) {
            EXPECT_EQ(run.stoppedAt, c.refused ? "ConflictCheck" : "") << run.Text();
        }
        // Each of these items must be gone in the one case that names it and present in the
        // others, refused or not.
        EXPECT_EQ(temp_.Has("Library/Games/Emberfall/Cache/QDB"),
                  c.path != Engine("Library\\Games\\Emberfall\\Cache\\QDB"));
        EXPECT_EQ(temp_.Has("Library/Games/Emberfall/Old.app"), c.path != Engine("Library\\Games\\Emberfall\\Old.app"));
        EXPECT_EQ(temp_.Has("Media/Other Disc/Saves/one.sav"), c.path != Engine("Media\\Other Disc\\Saves"));
    }
    // Otherwise later tests in this process would look for a mount table in this test's folder.
    unsetenv("TARNWICK_MOUNT_TABLE");
}

TEST_F(FileOperationsTest, DeleteKeywordsAreCheckedWhenTheScriptIsRead)
{
    // Keywords are case-sensitive and are checked while attributes are bound, so the load itself
    // fails.
    const Outcome run = RunInGame("<delete type=\"Folder\" path=\"x\"/>");
    EXPECT_FALSE(run.loaded);
    EXPECT_EQ(run.load.message, "Unrecognized delete type \"Folder\". (DeleteFile::SetType)");
    const Outcome item = RunInGame("<must_exist type=\"dir\" path=\"x\"/>");
    EXPECT_FALSE(item.loaded);
    EXPECT_EQ(item.load.message, "Unrecognized item type \"dir\". Call us. (MustExist::SetItemType)");
}

TEST_F(FileOperationsTest, CreateFolderMakesTheFolderAndItsMissingParents)
{
    temp_.Write("Game/Existing/kept.txt", "kept");
    // Neither New nor Deeper exists, so the parent has to be made as well. With overlay_folders
    // the existing folder is accepted and keeps its content.
    const Outcome run = RunInGame("<create_folder path=\"New\\Deeper\"/>"
                                  "<create_folder path=\"Existing\" conflict=\"overlay_folders\"/>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    EXPECT_TRUE(temp_.Has("Game/New/Deeper"));
    EXPECT_EQ(temp_.Read("Game/Existing/kept.txt"), "kept");

    // An option_message brings in the uninstall information, whose own check fails here; the run
    // stops in Validate, before the folder is made.
    const Outcome message = RunInGame("<create_folder path=\"Saves\" option_message=\"Keep your saves?\"/>");
    EXPECT_EQ(message.stoppedAt, "Validate");
    EXPECT_TRUE(message.Has(3, "(UninstallInfo::ValidateForFolder)")) << message.Text();
    EXPECT_FALSE(temp_.Has("Game/Saves"));
}

TEST_F(FileOperationsTest, MustExistLooksAtTheDiskBeforeTheInstall)
{
    // The type has to match what is on disk, so present.txt does not pass as a folder. When both
    // warning and error are given, the later attribute decides the text and the code alike: error
    // then warning reports 2 with "second", the reverse order reports 3. The default messages name
    // the path as given in the script, with slashes.
    struct Case {
        const char* element;
        int32_t code;  // 0: nothing reported
        const char* message;
    } cases[] = {
        {"<must_exist type=\"file\" path=\"Data\\present.txt\"/>", 0, ""},
        {"<must_exist type=\"folder\" path=\"Data\"/>", 0, ""},
        {"<must_exist type=\"folder\" path=\"Data\\present.txt\"/>", 3, "The folder Data/present.txt is missing."},
        {"<must_exist type=\"file\" path=\"Data\\absent.txt\"/>", 3, "The file Data/absent.txt is missing."},
        {"<must_exist type=\"folder\" path=\"Planned\"/>", 3, "The folder Planned is missing."},
        {"<must_exist type=\"file\" path=\"absent.txt\" warning=\"{Hint}\"/>", 2, "Reinstall the base game."},
        {"<must_exist type=\"file\" path=\"absent.txt\" error=\"first\" warning=\"second\"/>", 2, "second"},
        {"<must_exist type=\"file\" path=\"absent.txt\" warning=\"first\" error=\"second\"/>", 3, "second"},
        {"<must_exist path=\"absent.txt\"/>", 3, "Type not specified. Call us. (MustExist::Validate)"},
        {"<must_exist type=\"file\"/>", 3, "Path not specified. Call us. (MustExist::Validate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        Restart();
        temp_.Write("Game/Data/present.txt", "here");
        GetGlobalSymbolTable().SetSymbol("Hint", "Reinstall the base game.");
        // A file that an earlier pass creates does not count: the check is of the disk as found.
        const Outcome run =
            Run("<multipass_install><pass><target location=\"user\"><create_folder path=\"Planned\"/></target>"
                "</pass><pass><target location=\"user\">" +
                std::string(c.element) + "</target></pass></multipass_install>");
        ASSERT_TRUE(run.loaded) << run.load.message;
        if (c.code == 0) {
            EXPECT_TRUE(run.messages.empty()) << run.Text();
        } else {
            ASSERT_EQ(run.messages.size(), 1u) << run.Text();
            EXPECT_EQ(run.messages[0].code, c.code);
            EXPECT_EQ(run.messages[0].message, c.message);
        }
    }
}

}  // namespace
