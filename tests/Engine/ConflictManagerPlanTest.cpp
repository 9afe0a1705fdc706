// Planning on real folders: what each pass leaves at each path, the working names, the refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConflictTestSupport.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/File/File.h"
#include "fixtures/FaultLayer.h"

namespace {

using ConflictTest::ConflictManagerTest;
using ConflictTest::IsNameBeside;
using ConflictTest::ScopedReadOnly;

const UninstallInfo& Normal() { return GetDefaultUninstallInfo(); }

const ConflictResolution kWarn(ConflictResolution::kWarn, "");
const ConflictResolution kReplace(ConflictResolution::kReplace, "");

class PlanTest : public ConflictManagerTest {
protected:
    // The state of the path's entry for the pass, or -1 when the path is not known or has no entry.
    int State(const std::string& relative, uint32_t pass) const
    {
        const KnownObject* object = manager_.GetObject(At(relative));
        if (!object || object->entries.size() <= pass) return -1;
        return static_cast<int>(object->entries[pass].state);
    }
    // The path's working path after the pass, relative to the temporary folder, "/" separated.
    std::string Working(const std::string& relative, uint32_t pass)
    {
        std::string path = manager_.GetWorkingPath(pass, At(relative));
        const std::string root = At("");
        if (path.compare(0, root.size() + 1, root + "\\") != 0) return "outside: " + path;
        path = path.substr(root.size() + 1);
        for (char& c : path) c = c == '\\' ? '/' : c;
        return path;
    }
    std::string Native(const std::string& relative) const { return temp_.Join(relative); }
};

// The model holds one object per path and one entry per path and pass: an install of a hundred
// thousand files holds a few hundred thousand of them, so their size is held here.
TEST(ModelRecords, StaySmall)
{
    EXPECT_LE(sizeof(PassEntry), 32u);
    EXPECT_LE(sizeof(KnownObject), 40u);
}

// An entry keeps the names the install gives by their form beside the object's own name; every
// other name, and each name's case and digits, come back exactly as given.
TEST(ModelRecords, EntryNamesComeBackAsGiven)
{
    const std::string own = "Base.keg";
    const char* const names[] = {
        "Base.keg",
        "Base.keg.0a1b2c3d.temp",
        "Base.keg.Trash",
        "Base.keg.ffffffff.Trash",
        "Base.keg.0A1B2C3D.temp",  // upper-case digits: not what "%08x" prints
        "Base.keg.0a1b2c3.temp",   // seven digits
        "base.keg.Trash",          // another case of the own name
        "Base.keg.trash",
        "Base.keg.0a1b2c3d.temp.x",
        "Other.dat",
        "",
    };
    for (const char* given : names) {
        EntryName name(own.c_str());
        name = std::string(given);
        EXPECT_EQ(name.str(), given);
        EXPECT_EQ(name.size(), std::string(given).size()) << given;
        EXPECT_TRUE(name == given);
        // A copy, and a name given anew after it, keep the own name for what comes next.
        EntryName copy = name;
        EXPECT_EQ(copy.str(), given);
        copy = std::string("Base.keg.00000001.temp");
        EXPECT_EQ(copy.str(), "Base.keg.00000001.temp");
        copy = name;
        EXPECT_EQ(copy.str(), given);
        std::string path = "a\\";
        name.AppendTo(&path);
        EXPECT_EQ(path, std::string("a\\") + given);
    }
    EXPECT_EQ(EntryName(own.c_str()).str(), own);
    EXPECT_EQ(EntryName().str(), "");
}

TEST_F(PlanTest, EveryPlanningCallRefusesPassZero)
{
    const std::string path = At("a.txt");
    struct Case {
        OpResult result;
        const char* operation;
    } cases[] = {
        {manager_.AddFile(0, path, Normal(), kWarn, false), "AddFile"},
        {manager_.TryAddFile(0, path, Normal(), kWarn, false), "AddFile"},
        {manager_.AddFolder(0, path, Normal(), kWarn, false), "AddFolder"},
        {manager_.DeleteFile(0, path), "DeleteFile"},
        {manager_.DeleteFolder(0, path), "DeleteFolder"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.code, kResultError);
        EXPECT_EQ(c.result.message, std::string("File operations must be wrapped inside a <pass> block. "
                                                "(ConflictManager::") +
                                        c.operation + ")");
    }
    EXPECT_EQ(manager_.GetObject(path), nullptr);
}

// A path that could name another place than its key, or leave the folder it was joined to, is never
// planned; the queries answer as for nothing and record nothing.
TEST_F(PlanTest, PathsWithEmptyDotOrDotDotComponentsAreRefused)
{
    temp_.Write("outside.txt", "keep");
    temp_.MakeFolder("game");
    const std::string game = At("game");
    const std::string bad[] = {
        game + "\\..\\outside.txt",
        game + "\\.\\a.txt",
        game + "\\\\a.txt",
        game + "\\..",
        "game\\a.txt",
        "\\Volumes\\..\\" + game.substr(1) + "\\a.txt",
        game + "/../outside.txt",
    };
    for (const std::string& path : bad) {
        for (const OpResult& result : {manager_.AddFile(1, path, Normal(), kReplace, false),
                                       manager_.AddFolder(1, path, Normal(), kReplace, false),
                                       manager_.DeleteFile(1, path), manager_.DeleteFolder(1, path)}) {
            EXPECT_EQ(result.code, kResultError) << path;
        }
        bool empty = false;
        EXPECT_EQ(manager_.IsFolderEmpty(1, path, &empty).code, kResultError) << path;
        EXPECT_EQ(manager_.GetTypeAfterPass(1, path), ConflictManager::kKindNothing) << path;
        EXPECT_EQ(manager_.GetTypeBeforePass(1, path), ConflictManager::kKindNothing) << path;
        EXPECT_EQ(manager_.GetWorkingPath(1, path), "") << path;
        EXPECT_EQ(manager_.GetWorkingPathBeforePass(0, path), "") << path;
    }
    EXPECT_EQ(manager_.GetObject(At("outside.txt")), nullptr);
    EXPECT_EQ(manager_.GetPassCount(), 0u);

    const OpResult relative = manager_.AddFile(1, "game\\a.txt", Normal(), kReplace, false);
    EXPECT_EQ(relative.message, "<File" + std::string("game/a.txt") +
                                    "NotFound> <ContactTechSupport> (IsAbsolutePath/path is not absolute)");
    const OpResult dotted = manager_.DeleteFile(1, game + "\\..\\outside.txt");
    EXPECT_EQ(dotted.message, "The path \"" + Native("game") +
                                  "/../outside.txt\" has an empty, \".\" or \"..\" "
                                  "component. <ContactTechSupport> (ConflictManager::DeleteFile/path)");
}

TEST_F(PlanTest, TrailingSeparatorsAndLetterCaseNameOneObject)
{
    temp_.Write("Data/Base.keg", "old");
    EXPECT_EQ(manager_.AddFile(1, At("Data\\Base.keg\\"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(manager_.GetObject(At("DATA\\base.KEG")), manager_.GetObject(At("Data\\Base.keg")));
    EXPECT_EQ(manager_.GetTypeAfterPass(1, At("data/base.keg/")), ConflictManager::kKindFile);
    EXPECT_EQ(State("Data/Base.keg", 1), fileWillBeReplacedByFile);
    EXPECT_EQ(manager_.AddFolder(1, At("data\\Saves\\"), Normal(), kWarn, false).code, kResultSuccess);
    EXPECT_EQ(manager_.GetObject(At("Data\\saves")), manager_.GetObject(At("DATA\\SAVES\\")));
    EXPECT_EQ(manager_.GetWorkingPath(1, At("data\\saves\\")), manager_.GetWorkingPath(1, At("Data/Saves")));
}

// Paths are found by a hash of their lower-case form, taken a word of eight bytes at a time: names of
// every length put the letters, and the last partial word, at every place within a word. Bytes that
// only look like letters once bit 5 is ignored ("@" and "`", "[" and "{", 0xC1 and 0xE1) name other
// paths. Reset forgets every path.
TEST_F(PlanTest, EverySpellingOfAPathFindsItsOneObject)
{
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string lower = "abcdefghijklmnopqrstuvwxyz";
    for (int round = 0; round < 2; ++round) {
        for (size_t length = 1; length <= upper.size(); ++length) {
            const std::string name = upper.substr(0, length);
            const std::string path = At("Data\\" + name);
            ASSERT_EQ(manager_.AddFile(1, path, Normal(), kReplace, false).code, kResultSuccess) << name;
            const KnownObject* object = manager_.GetObject(path);
            ASSERT_NE(object, nullptr) << name;
            EXPECT_EQ(manager_.GetObject(At("data\\" + lower.substr(0, length))), object) << name;
            std::string mixed = name;
            for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
            EXPECT_EQ(manager_.GetObject(At("DATA/" + mixed + "/")), object) << name;
            // Planned again in another case: the same object, planned once.
            EXPECT_EQ(manager_.AddFile(1, At("dAtA\\" + mixed), Normal(), kReplace, false).code, kResultSuccess);
            EXPECT_EQ(manager_.GetObject(path), object) << name;
            EXPECT_EQ(object->entries.size(), 2u) << name;
            EXPECT_EQ(State("Data/" + name, 1), fileWillBeCreated) << name;
        }
        const KnownObject* root = manager_.GetObject("\\");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->parent, nullptr);
        EXPECT_EQ(manager_.GetObject("/"), root);

        const std::string lookalikes[][2] = {{"@", "`"}, {"[", "{"}, {"\xC1", "\xE1"}};
        for (const auto& pair : lookalikes) {
            ASSERT_EQ(manager_.AddFile(1, At("Data\\x" + pair[0]), Normal(), kReplace, false).code, kResultSuccess);
            EXPECT_EQ(manager_.GetObject(At("Data\\x" + pair[1])), nullptr) << pair[0];
            ASSERT_EQ(manager_.AddFile(1, At("Data\\x" + pair[1]), Normal(), kReplace, false).code, kResultSuccess);
            EXPECT_NE(manager_.GetObject(At("Data\\x" + pair[1])), manager_.GetObject(At("Data\\x" + pair[0])));
        }
        manager_.Reset();
        EXPECT_EQ(manager_.GetObject(At("Data\\A")), nullptr);
        EXPECT_EQ(manager_.GetObject("\\"), nullptr);
    }
}

TEST_F(PlanTest, NewFilesAndFoldersAreNamedByWhatStandsInTheirPlace)
{
    temp_.Write("Data/x.txt", "old");
    // Nothing at a\b\c.txt nor at its folders: the folders are made under their final names, the
    // file beside its place all the same, so that nothing half written ever stands where the game
    // looks.
    EXPECT_EQ(manager_.AddFile(1, At("a\\b\\c.txt"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(State("a", 1), folderWillBeCreated);
    EXPECT_EQ(State("a/b", 1), folderWillBeCreated);
    EXPECT_EQ(State("a/b/c.txt", 1), fileWillBeCreated);
    EXPECT_TRUE(IsNameBeside(Working("a/b/c.txt", 1), "a/b/c.txt", "temp")) << Working("a/b/c.txt", 1);
    EXPECT_EQ(State("", 1), folderIsHere);

    // An occupied place: the new file is written beside it.
    const OpResult replaced = manager_.AddFile(1, At("Data\\x.txt"), Normal(), kWarn, false);
    EXPECT_EQ(replaced.code, kResultWarning);
    EXPECT_EQ(replaced.message, "<File" + Native("Data/x.txt") + "WillBeOverwritten>");
    EXPECT_EQ(State("Data/x.txt", 1), fileWillBeReplacedByFile);
    const std::string working = Working("Data/x.txt", 1);
    EXPECT_TRUE(IsNameBeside(working, "Data/x.txt", "temp")) << working;
    EXPECT_EQ(Working("Data/x.txt", 0), "Data/x.txt");
    EXPECT_EQ(manager_.GetWorkingPathBeforePass(1, At("Data\\x.txt")), At("Data\\x.txt"));

    // The same file again in the pass: accepted, nothing changes.
    EXPECT_EQ(manager_.AddFile(1, At("Data\\x.txt"), Normal(), kWarn, false).code, kResultSuccess);
    EXPECT_EQ(Working("Data/x.txt", 1), working);
}

TEST_F(PlanTest, FilesAndFoldersDoNotTakeEachOthersPlace)
{
    temp_.MakeFolder("Saves");
    temp_.Write("Notes", "a file");
    const OpResult overFolder = manager_.AddFile(1, At("Saves"), Normal(), kReplace, false);
    EXPECT_EQ(overFolder.code, kResultError);
    EXPECT_EQ(overFolder.message,
              "<CouldntCreateFile" + Native("Saves") + "> <FolderSavesAlreadyExists> (ConflictManager::AddFile)");
    EXPECT_EQ(State("Saves", 1), folderIsHere);

    const OpResult underFile = manager_.AddFile(1, At("Notes\\today.txt"), Normal(), kReplace, false);
    EXPECT_EQ(underFile.code, kResultError);
    EXPECT_EQ(underFile.message, "<CouldntCreateFolder" + Native("Notes") +
                                     "> <FileNotesAlreadyExists> (ConflictManager::CreateFoldersForPath)");

    EXPECT_EQ(manager_.AddFile(1, At("New\\a.txt"), Normal(), kReplace, false).code, kResultSuccess);
    const OpResult overNewFile = manager_.AddFile(1, At("New\\a.txt\\b.txt"), Normal(), kReplace, false);
    EXPECT_EQ(overNewFile.message, "<CouldntCreateFolder" + Native("New/a.txt") +
                                       "> <ContactTechSupport> (ConflictManager::CreateFoldersForPath/overlapping)");

    const OpResult folderOverFile = manager_.DeleteFolder(1, At("Notes"));
    EXPECT_EQ(folderOverFile.message, "<ErrorDeletingFolder" + Native("Notes") +
                                          "> <FileNotesAlreadyExists> (ConflictManager::DeleteFolder/file)");
}

TEST_F(PlanTest, DeleteFileByWhatThePassFinds)
{
    temp_.Write("old.txt", "x");
    temp_.Write("twice.txt", "x");
    temp_.MakeFolder("folder");
    ASSERT_EQ(manager_.AddFile(1, At("new.txt"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(1, At("twice.txt")).code, kResultSuccess);
    struct Case {
        uint32_t pass;
        const char* path;
        int32_t code;
        std::string message;
        int stateAfter;
    } cases[] = {
        {1, "old.txt", kResultSuccess, "", fileWillBeRemoved},
        {1, "twice.txt", kResultSuccess, "", fileWillBeRemoved},
        {1, "missing.txt", kResultWarning,
         "<RequiredFile" + Native("missing.txt") + "Missing> (ConflictManager::DeleteFile/missing)", nothingIsHere},
        {1, "new.txt", kResultError,
         "File \"" + Native("new.txt") +
             "\" is being created and deleted in the same pass. <ContactTechSupport> (ConflictManager::DeleteFile)",
         fileWillBeCreated},
        // A file created in an earlier pass is simply there.
        {2, "new.txt", kResultSuccess, "", fileWillBeRemoved},
        {1, "folder", kResultError,
         "<RequiredFile" + Native("folder") + "Missing> (ConflictManager::DeleteFile/folder)", folderIsHere},
    };
    for (const Case& c : cases) {
        const OpResult result = manager_.DeleteFile(c.pass, At(c.path));
        EXPECT_EQ(result.code, c.code) << c.path;
        EXPECT_EQ(result.message, c.message) << c.path;
        EXPECT_EQ(State(c.path, c.pass), c.stateAfter) << c.path;
    }
}

// Deleting a folder plans the removal of everything in it; a link inside is one object, removed as a
// link, and nothing it leads to is planned.
TEST_F(PlanTest, DeleteFolderPlansItsContentsAndNeverFollowsALink)
{
    temp_.Write("Cache/a.bin", "a");
    temp_.Write("Cache/Sub/b.bin", "b");
    temp_.Write("Home/precious.txt", "mine");
    ASSERT_EQ(symlink(temp_.Join("Home").c_str(), temp_.Join("Cache/home").c_str()), 0);
    ASSERT_EQ(symlink(temp_.Join("Home/precious.txt").c_str(), temp_.Join("Cache/file-link").c_str()), 0);
    ASSERT_EQ(symlink(temp_.Join("nowhere").c_str(), temp_.Join("Cache/dangling").c_str()), 0);

    const OpResult result = manager_.DeleteFolder(1, At("Cache"));
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    EXPECT_EQ(State("Cache", 1), folderWillBeRemoved);
    EXPECT_EQ(State("Cache/Sub", 1), folderWillBeRemoved);
    for (const char* removed : {"Cache/a.bin", "Cache/Sub/b.bin", "Cache/home", "Cache/file-link", "Cache/dangling"})
        EXPECT_EQ(State(removed, 1), fileWillBeRemoved) << removed;
    EXPECT_EQ(manager_.GetObject(At("Cache\\home\\precious.txt")), nullptr);
    EXPECT_EQ(manager_.GetObject(At("Home\\precious.txt")), nullptr);

    bool empty = false;
    EXPECT_EQ(manager_.IsFolderEmpty(1, At("Cache"), &empty).code, kResultSuccess);
    EXPECT_TRUE(empty);
    EXPECT_EQ(manager_.IsFolderEmpty(0, At("Cache"), &empty).code, kResultSuccess);
    EXPECT_FALSE(empty);

    // A folder that is itself a link is removed as the link, the one file it is; what it leads to is
    // not listed.
    ASSERT_EQ(symlink(temp_.Join("Home").c_str(), temp_.Join("Linked").c_str()), 0);
    EXPECT_EQ(manager_.DeleteFolder(1, At("Linked")).code, kResultSuccess);
    EXPECT_EQ(State("Linked", 1), fileWillBeRemoved);
    EXPECT_EQ(manager_.GetObject(At("Linked\\precious.txt")), nullptr);

    const OpResult missing = manager_.DeleteFolder(1, At("Gone"));
    EXPECT_EQ(missing.code, kResultWarning);
    EXPECT_EQ(missing.message, "<RequiredFolder" + Native("Gone") +
                                   "Missing> <ContactTechSupport> (ConflictManager::DeleteFolder/missing)");
}

// Fifteen levels below the folder are listed: files there are still planned, a folder there is "too
// deep" even when empty.
TEST_F(PlanTest, FolderContentsAreListedFifteenLevelsDeep)
{
    std::string deep = "Top";
    for (int level = 1; level < 15; ++level) deep += "/L" + std::to_string(level);
    temp_.Write(deep + "/last.txt", "x");
    EXPECT_EQ(manager_.DeleteFolder(1, At("Top")).code, kResultSuccess);
    EXPECT_EQ(State(deep + "/last.txt", 1), fileWillBeRemoved);

    manager_.Reset();
    temp_.MakeFolder(deep + "/L15");
    const OpResult tooDeep = manager_.DeleteFolder(1, At("Top"));
    EXPECT_EQ(tooDeep.code, kResultError);
    EXPECT_EQ(tooDeep.message, "<ErrorDeletingFolder" + Native(deep + "/L15") +
                                   "> <ContactTechSupport> (ConflictManager::FindObjectsRecursive/too deep)");
}

TEST_F(PlanTest, AnExistingFolderMeetsTheStrategy)
{
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    struct Case {
        ConflictResolution strategy;
        bool withContents;
        int32_t code;
        std::string message;
        int contentState;
    } cases[] = {
        {ConflictResolution(ConflictResolution::kReplace, ""), true, kResultWarning,
         "<Folder" + Native("Mods") + "AlreadyExists> <FolderContentsWillBeErased>", fileWillBeRemoved},
        {ConflictResolution(ConflictResolution::kReplace, ""), false, kResultWarning,
         "<Folder" + Native("Mods") + "AlreadyExists>", -1},
        {ConflictResolution(ConflictResolution::kReplace, "Old mods go."), true, kResultWarning,
         "Old mods go. <FolderContentsWillBeErased>", fileWillBeRemoved},
        {ConflictResolution(ConflictResolution::kOverlayFolders, ""), true, kResultSuccess, "", -1},
        {ConflictResolution(ConflictResolution::kWarn, ""), true, kResultWarning,
         "<Folder" + Native("Mods") + "AlreadyExists>", -1},
        {ConflictResolution(ConflictResolution::kAlreadyInstalled, ""), true, kResultError,
         "<EmberfallAlreadyInstalled>", -1},
    };
    for (const Case& c : cases) {
        manager_.Reset();
        TarnwickTest::RemoveTree(temp_.Join("Mods"));
        temp_.MakeFolder("Mods");
        if (c.withContents) temp_.Write("Mods/a.mod", "a");
        const OpResult result = manager_.AddFolder(1, At("Mods"), Normal(), c.strategy, false);
        EXPECT_EQ(result.code, c.code) << c.strategy.strategy;
        EXPECT_EQ(result.message, c.message) << c.strategy.strategy;
        EXPECT_EQ(State("Mods", 1), folderIsHere);
        EXPECT_EQ(State("Mods/a.mod", 1), c.contentState) << c.strategy.strategy;
    }
    GetProductSymbolTable().Clear();

    // A folder that was not there before the pass meets no strategy.
    manager_.Reset();
    EXPECT_EQ(
        manager_
            .AddFolder(1, At("Fresh"), Normal(), ConflictResolution(ConflictResolution::kAlreadyInstalled, ""), false)
            .code,
        kResultSuccess);
    EXPECT_EQ(manager_.AddFolder(1, At("Fresh"), Normal(), kWarn, false).code, kResultSuccess);
    // Erasing what this pass creates is a contradiction.
    ASSERT_EQ(manager_.AddFile(1, At("Fresh\\new.txt"), Normal(), kReplace, false).code, kResultSuccess);
    const OpResult contradiction = manager_.AddFolder(1, At("Fresh"), Normal(), kReplace, false);
    EXPECT_EQ(contradiction.code, kResultError);
    EXPECT_EQ(contradiction.message, "File \"" + Native("Fresh/new.txt") +
                                         "\" is being created and deleted in the same pass. <ContactTechSupport> "
                                         "(ConflictManager::ResolveConflictsAgainstFolderContents)");
}

// What each pass leaves is what the next one finds; a place used earlier in the run gets a working
// name beside it, so the earlier object and the later one never share a path.
TEST_F(PlanTest, EachPassStartsFromWhatTheLastOneLeft)
{
    temp_.Write("keep.txt", "k");
    temp_.Write("notes", "n");
    temp_.MakeFolder("old");
    ASSERT_EQ(manager_.AddFile(1, At("x.txt"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(2, At("x.txt")).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFile(3, At("x.txt"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(2, At("keep.txt")).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFolder(3, At("keep.txt"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFolder(1, At("dir"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFolder(2, At("dir")).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFile(2, At("dir"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(1, At("notes")).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFolder(1, At("notes"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFile(2, At("notes"), Normal(), kReplace, false).code, kResultError);
    ASSERT_EQ(manager_.DeleteFolder(3, At("old")).code, kResultSuccess);
    EXPECT_EQ(manager_.GetPassCount(), 3u);

    // What stands before and after a pass in each state, as the state table has it.
    const int N = ConflictManager::kKindNothing, F = ConflictManager::kKindFile, D = ConflictManager::kKindFolder;
    const int before[10] = {N, F, N, F, F, F, D, N, D, D};
    const int after[10] = {N, N, F, F, D, F, N, D, F, D};
    struct Row {
        const char* path;
        int states[5];  // passes 0..4; pass 4 only derives from pass 3
    } rows[] = {
        {"x.txt", {nothingIsHere, fileWillBeCreated, fileWillBeRemoved, fileWillBeCreated, fileIsHere}},
        {"keep.txt", {fileIsHere, fileIsHere, fileWillBeRemoved, folderWillBeCreated, folderIsHere}},
        {"dir", {nothingIsHere, folderWillBeCreated, folderWillBeReplacedByFile, fileIsHere, fileIsHere}},
        {"notes", {fileIsHere, fileWillBeReplacedByFolder, folderIsHere, folderIsHere, folderIsHere}},
        {"old", {folderIsHere, folderIsHere, folderIsHere, folderWillBeRemoved, nothingIsHere}},
        {"never", {nothingIsHere, nothingIsHere, nothingIsHere, nothingIsHere, nothingIsHere}},
    };
    for (const Row& row : rows) {
        for (uint32_t pass = 0; pass < 5; ++pass) {
            const int state = row.states[pass];
            EXPECT_EQ(manager_.GetTypeBeforePass(pass, At(row.path)), before[state]) << row.path << " " << pass;
            EXPECT_EQ(manager_.GetTypeAfterPass(pass, At(row.path)), after[state]) << row.path << " " << pass;
            EXPECT_EQ(State(row.path, pass), state) << row.path << " pass " << pass;
        }
    }
    EXPECT_TRUE(IsNameBeside(Working("x.txt", 1), "x.txt", "temp")) << Working("x.txt", 1);
    EXPECT_TRUE(IsNameBeside(Working("x.txt", 3), "x.txt", "temp")) << Working("x.txt", 3);
    EXPECT_NE(Working("x.txt", 3), Working("x.txt", 1));
    EXPECT_EQ(Working("x.txt", 4), Working("x.txt", 3));
    EXPECT_EQ(manager_.GetWorkingPathBeforePass(4, At("x.txt")), manager_.GetWorkingPath(3, At("x.txt")));
    EXPECT_TRUE(IsNameBeside(Working("keep.txt", 3), "keep.txt", "temp"));
    EXPECT_TRUE(IsNameBeside(Working("dir", 2), "dir", "temp"));

    EXPECT_TRUE(manager_.IsChangedAfterPass(2, At("x.txt")));
    EXPECT_FALSE(manager_.IsChangedAfterPass(3, At("x.txt")));
    EXPECT_FALSE(manager_.IsChangedAfterPass(0, At("unknown.txt")));
}

TEST_F(PlanTest, ReadOnlyTargetsAreRefusedAndOptionalOnesOnlyWarned)
{
    temp_.Write("Locked/locked.dat", "x");
    ScopedReadOnly locked("/locked.dat");
    const std::string message = "<File" + Native("Locked/locked.dat") + "IsReadOnly>";
    struct Case {
        OpResult result;
        int32_t code;
        std::string text;
    } cases[] = {
        {manager_.AddFile(1, At("Locked\\locked.dat"), Normal(), kWarn, false), kResultError, message},
        {manager_.AddFile(1, At("Locked\\locked.dat"), Normal(), kReplace, false), kResultSuccess, ""},
        {manager_.DeleteFile(2, At("Locked\\locked.dat")), kResultError, message + " (ConflictManager::DeleteFile)"},
        {manager_.TryAddFile(3, At("Locked\\locked.dat"), Normal(), kReplace, true), kResultWarning, message},
        {manager_.TryAddFile(3, At("Locked\\locked.dat"), Normal(), kReplace, false), kResultSuccess, ""},
    };
    // The second call in pass 1 is a file registered twice, which the plan accepts.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.code, c.code) << c.text;
        EXPECT_EQ(c.result.message, c.text);
    }
}

// The files of a run asked about ahead: each is asked once, ahead, and its planning then asks the
// disk nothing more of it; what the plan makes of each is what asking at its turn gives: a read-only
// file refused, a folder refused, a link planned as a file, a missing file planned new.
TEST_F(PlanTest, FilesAskedAboutAheadAreAskedOnceAndPlannedAsAtTheirTurn)
{
    constexpr int kFiles = 300;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        temp_.Write("Ahead/f" + std::to_string(i) + ".dat", "x");
        paths.push_back(At("Ahead\\f" + std::to_string(i) + ".dat"));
    }
    temp_.Write("Ahead/locked.dat", "x");
    ScopedReadOnly locked("/locked.dat");
    temp_.MakeFolder("Ahead/folder.dat");
    ASSERT_EQ(symlink(temp_.Join("Ahead/f0.dat").c_str(), temp_.Join("Ahead/link.dat").c_str()), 0);
    for (const char* name : {"locked.dat", "folder.dat", "link.dat", "missing.dat"})
        paths.push_back(At(std::string("Ahead\\") + name));

    TarnwickTest::Fault types;
    types.operation = Tarnwick::Filestack::kPathType;
    types.nth = 0;
    types.pathPart = ".dat";
    TarnwickTest::ScopedFault ahead(types);
    manager_.AskAheadAboutFiles(paths);
    EXPECT_EQ(ahead.Calls(), paths.size());

    TarnwickTest::ScopedFault planning(types);
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(manager_.AddFile(1, paths[size_t(i)], Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(manager_.GetTypeBeforePass(1, At("Ahead\\link.dat")), ConflictManager::kKindFile);
    EXPECT_EQ(manager_.AddFile(1, At("Ahead\\link.dat"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(manager_.AddFile(1, At("Ahead\\missing.dat"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(manager_.GetTypeBeforePass(1, At("Ahead\\missing.dat")), ConflictManager::kKindNothing);
    EXPECT_EQ(manager_.AddFile(1, At("Ahead\\locked.dat"), Normal(), kWarn, false).message,
              "<File" + Native("Ahead/locked.dat") + "IsReadOnly>");
    EXPECT_EQ(manager_.AddFile(1, At("Ahead\\folder.dat"), Normal(), kReplace, false).code, kResultError);
    // Nothing more is asked of the files while they are planned.
    EXPECT_EQ(planning.Calls(), 0u);
}

// Planning a file that exists asks the disk for its type once, its read-only check included, and
// once more for the working name drawn beside it (not in a folder that is not there); a file the
// layer cannot open for writing is still found read-only.
TEST_F(PlanTest, AnExistingFileIsAskedForItsTypeOnce)
{
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i) temp_.Write("Many/f" + std::to_string(i) + ".dat", "x");
    TarnwickTest::Fault types;
    types.operation = Tarnwick::Filestack::kPathType;
    types.nth = 0;
    types.pathPart = "Many";
    TarnwickTest::ScopedFault counting(types);
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(manager_.AddFile(1, At("Many\\f" + std::to_string(i) + ".dat"), Normal(), kReplace, false).code,
                  kResultSuccess);
    // The folder itself is asked once too. A working name is not asked about: the exclusive creation
    // refuses one that is taken, in any letter case, and draws another.
    EXPECT_LE(counting.Calls(), kFiles + 1u);

    // In a folder that is not there, a new file's working name needs no question of its own.
    TarnwickTest::Fault freshTypes = types;
    freshTypes.pathPart = "Fresh";
    TarnwickTest::ScopedFault countingFresh(freshTypes);
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(manager_.AddFile(1, At("Fresh\\f" + std::to_string(i) + ".dat"), Normal(), kReplace, false).code,
                  kResultSuccess);
    EXPECT_LE(countingFresh.Calls(), kFiles + 2u);
    EXPECT_TRUE(IsNameBeside(Working("Fresh\\f0.dat", 1), "Fresh/f0.dat", "temp")) << Working("Fresh\\f0.dat", 1);

    // The file is still asked whether it may be written. It is made read-only for every user: its
    // modes refuse writing, and the superuser, whom modes do not stop, meets an immutable file.
    temp_.Write("Many/locked.dat", "x");
    const std::string locked = temp_.Join("Many/locked.dat");
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    const int fd = open(locked.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool immutable = geteuid() == 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (geteuid() != 0 || immutable) {
        EXPECT_EQ(manager_.AddFile(1, At("Many\\locked.dat"), Normal(), kWarn, false).code, kResultError);
    }
    if (immutable) {
        flags &= ~FS_IMMUTABLE_FL;
        EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    }
    close(fd);
}

// The bytes the plan replaces: every old file replaced by a file or a folder, counted once whatever
// the number of passes that replace it, nothing for new files, files only deleted or kept, and a
// plan large enough to be asked in several pieces.
TEST_F(PlanTest, TheReplacedBytesAreThoseOfEveryOldFileReplaced)
{
    constexpr int kFiles = 5000;
    uint64_t expected = 0;
    char name[48];
    for (int i = 0; i < kFiles; ++i) {
        snprintf(name, sizeof name, "Old/d%02d/f%04d.dat", i % 30, i);
        temp_.Write(name, std::string(static_cast<size_t>(i % 7), 'x'));
        if (i % 10 != 9) expected += static_cast<uint64_t>(i % 7);
    }
    temp_.Write("Old/kept.dat", "kept");
    temp_.Write("Old/deleted.dat", "deleted");
    temp_.Write("Old/folder", "becomes a folder");
    expected += 16;
    for (int i = 0; i < kFiles; ++i) {
        if (i % 10 == 9) continue;
        snprintf(name, sizeof name, "Old\\d%02d\\f%04d.dat", i % 30, i);
        ASSERT_EQ(manager_.AddFile(1, At(name), Normal(), kReplace, false).code, kResultSuccess) << name;
        if (i % 100 == 0) {
            ASSERT_EQ(manager_.AddFile(2, At(name), Normal(), kReplace, false).code, kResultSuccess);
        }
    }
    ASSERT_EQ(manager_.AddFile(1, At("Old\\new.dat"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(1, At("Old\\deleted.dat")).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(1, At("Old\\folder")).code, kResultSuccess);
    ASSERT_LE(manager_.AddFolder(1, At("Old\\folder"), Normal(), kReplace, false).code, kResultWarning);
    EXPECT_EQ(manager_.GetReplacedBytes(), expected);
}

// The files of one folder share the planning of its folders; a call that changes those folders in
// between is seen by the next file, as are a new pass and a reset.
TEST_F(PlanTest, FilesOfOneFolderSeeWhatOtherCallsDidToItsFolders)
{
    temp_.Write("Data/old.dat", "o");
    ASSERT_EQ(manager_.AddFile(1, At("Data\\Sub\\a.dat"), Normal(), kReplace, false).code, kResultSuccess);
    // Refused halfway: the folder is left marked for removal, with its new subfolder in it.
    ASSERT_EQ(manager_.DeleteFolder(1, At("Data")).code, kResultError);
    ASSERT_EQ(State("Data", 1), folderWillBeRemoved);
    // A file planned in the subfolder needs the folder again, which stays.
    ASSERT_EQ(manager_.AddFile(1, At("Data\\Sub\\b.dat"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(State("Data", 1), folderIsHere);
    EXPECT_EQ(State("Data\\Sub", 1), folderWillBeCreated);

    ASSERT_EQ(manager_.DeleteFolder(2, At("Data\\Sub")).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFile(3, At("Data\\Sub\\c.dat"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(State("Data\\Sub", 3), folderWillBeCreated);
    EXPECT_EQ(State("Data\\Sub\\c.dat", 3), fileWillBeCreated);

    manager_.Reset();
    ASSERT_EQ(manager_.AddFile(1, At("Data\\Sub\\d.dat"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(State("Data", 1), folderIsHere);
    EXPECT_EQ(State("Data\\Sub", 1), folderWillBeCreated);
    EXPECT_EQ(State("Data\\Sub\\a.dat", 1), -1);
}

TEST_F(PlanTest, OptionalObjectsLoseTheFlagOnceSomethingNeedsThem)
{
    ASSERT_EQ(manager_.TryAddFile(1, At("Extras\\Maps\\a.map"), Normal(), kReplace, true).code, kResultSuccess);
    EXPECT_EQ(manager_.GetObject(At("Extras"))->optional, 1);
    EXPECT_EQ(manager_.GetObject(At("Extras\\Maps\\a.map"))->optional, 1);
    ASSERT_EQ(manager_.AddFile(1, At("Extras\\b.txt"), Normal(), kReplace, false).code, kResultSuccess);
    EXPECT_EQ(manager_.GetObject(At("Extras"))->optional, 0);
    EXPECT_EQ(manager_.GetObject(At("Extras\\Maps"))->optional, 1);
    EXPECT_EQ(manager_.GetObject(At(""))->optional, 0);
}

TEST_F(PlanTest, AFolderMadeToHoldAPathNeverInheritsRecursiveUninstallation)
{
    const UninstallInfo recursive(UninstallInfo::kRecursive, "");
    ASSERT_EQ(manager_.AddFolder(1, At("Outer\\Inner"), recursive, kReplace, false).code, kResultSuccess);
    EXPECT_EQ(manager_.GetObject(At("Outer\\Inner"))->entries[1].uninstall, &recursive);
    EXPECT_EQ(manager_.GetObject(At("Outer"))->entries[1].uninstall, &GetDefaultUninstallInfo());
}

// The length limit covers every name the install will use, the temporary and trash suffixes included,
// so no path is ever cut after it passed the check.
TEST_F(PlanTest, PathsTooLongForTheirWorkingOrTrashNamesAreRefused)
{
    const std::string root = At("");
    // Folders of at most 200 characters that bring the path to `length` bytes with "file.dat".
    auto pathOfLength = [&](size_t length) {
        size_t remaining = length - root.size() - 1 - 8;
        std::string relative;
        while (remaining > 0) {
            size_t part = std::min<size_t>(200, remaining - 1);
            if (remaining - (part + 1) == 1) --part;
            relative += std::string(part, 'd') + "\\";
            remaining -= part + 1;
        }
        return root + "\\" + relative + "file.dat";
    };
    struct Case {
        size_t length;
        bool existing;
        int32_t code;
    } cases[] = {
        // A new file too is written under ".%08x.temp" until the commit.
        {1023 - 14, false, kResultSuccess},
        {1023 - 13, false, kResultError},
        // Written beside the old file: ".%08x.temp" and, at the commit, ".%08x.Trash" for the old one.
        {1023 - 15, true, kResultSuccess},
        {1023 - 14, true, kResultError},
    };
    for (const Case& c : cases) {
        manager_.Reset();
        const std::string path = pathOfLength(c.length);
        ASSERT_EQ(path.size(), c.length);
        if (c.existing) {
            std::string native = path.substr(root.size() + 1);
            for (char& ch : native) ch = ch == '\\' ? '/' : ch;
            temp_.Write(native, "old");
        }
        const OpResult result = manager_.AddFile(1, path, Normal(), kReplace, false);
        EXPECT_EQ(result.code, c.code) << c.length << " " << result.message;
        if (c.code == kResultError) {
            EXPECT_EQ(result.message, "<PathTooLong>");
            EXPECT_EQ(manager_.GetObject(path)->entries[1].state, c.existing ? fileIsHere : nothingIsHere);
        }
    }
}

TEST_F(PlanTest, TheDumpShowsEveryPassAndTheBalanceCheckComplains)
{
    temp_.Write("old.txt", "x");
    ASSERT_EQ(manager_.AddFile(1, At("old.txt"), Normal(), kReplace, false).code, kResultSuccess);
    testing::internal::CaptureStderr();
    manager_.Dump();
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.substr(0, 33), "\n\nConflict Manager known objects:");
    EXPECT_NE(dump.find("\n  ==== PASS 0 ====\n"), std::string::npos);
    EXPECT_NE(dump.find("\n  ==== PASS 1 ====\n"), std::string::npos);
    const std::string key = At("old.txt");
    const std::string planned = key + std::string(120 - key.size(), ' ') +
                                " : .. fileWillBeReplacedByFile    "
                                "(working path = " +
                                key + ".";
    EXPECT_NE(dump.find(planned), std::string::npos) << dump;
    const std::string disk =
        key + std::string(120 - key.size(), ' ') + " : .. fileIsHere    (working path = " + key + ")\n";
    EXPECT_NE(dump.find(disk), std::string::npos) << dump;

    // Two creations without a removal between them cannot come from planning; the report says so.
    manager_.Reset();
    ASSERT_EQ(manager_.AddFile(1, At("twice.txt"), Normal(), kReplace, false).code, kResultSuccess);
    ASSERT_EQ(manager_.DeleteFile(2, At("twice.txt")).code, kResultSuccess);
    ASSERT_EQ(manager_.AddFile(3, At("twice.txt"), Normal(), kReplace, false).code, kResultSuccess);
    UninstallPathMap createdFiles, changedFiles, createdFolders, changedFolders;
    UninstallPathSet deletedFiles, deletedFolders;
    testing::internal::CaptureStderr();
    manager_.CollectUninstallObjects(&createdFiles, &changedFiles, &deletedFiles, &createdFolders, &changedFolders,
                                     &deletedFolders);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const_cast<KnownObject*>(manager_.GetObject(At("twice.txt")))->entries[2].state = fileIsHere;
    createdFiles.clear();
    testing::internal::CaptureStderr();
    manager_.CollectUninstallObjects(&createdFiles, &changedFiles, &deletedFiles, &createdFolders, &changedFolders,
                                     &deletedFolders);
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_NE(complaint.find("Unbalanced file count 2. path=" + At("twice.txt") + "\n"), std::string::npos);
    EXPECT_NE(complaint.find("Unbalanced object count 2+0. path=" + At("twice.txt") + "\n"), std::string::npos);
    EXPECT_EQ(createdFiles.count(Tarnwick::SharedString::CreateReference(At("twice.txt").c_str())), 1u);
}

}  // namespace
