// Carrying a plan out on real folders: creation, the commit with its trash names, removal, rollback
// after any failing move, undoing a failed install, and the retrying helpers.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ConflictTestSupport.h"
#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"
#include "fixtures/FaultLayer.h"

namespace {

namespace Filestack = Tarnwick::Filestack;
using ConflictTest::ConflictManagerTest;
using ConflictTest::IsNameBeside;
using ConflictTest::ReadTree;
using ConflictTest::ScopedRetryClock;
using ConflictTest::TakeInstallLogLines;
using ConflictTest::Tree;
using ConflictTest::TreeDifference;
using TarnwickTest::Fault;
using TarnwickTest::ScopedFault;
using TarnwickTest::ScopedNoExchange;

const ConflictResolution kReplace(ConflictResolution::kReplace, "");
const ConflictResolution kOverlay(ConflictResolution::kOverlayFolders, "");

std::string ToNative(std::string path)
{
    for (char& c : path) c = c == '\\' ? '/' : c;
    return path;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(ToNative(path), std::ios::binary | std::ios::trunc) << bytes;
}

// A new file of the plan: where, in which pass, and what the install writes into it.
struct NewFile {
    std::string path;
    uint32_t pass;
    std::string bytes;
};

class CommitTest : public ConflictManagerTest {
protected:
    // The game folder as found: files to replace and to delete, folders to delete, erase, overlay,
    // turn into files, and a folder holding a link to a folder outside the game.
    void MakeDisk()
    {
        temp_.Write("Game/Data/base.keg", "old base");
        temp_.Write("Game/Data/base.keg.Trash", "not ours");
        temp_.Write("Game/Data/patch.keg", "old patch");
        temp_.Write("Game/Data/locale/enUS.keg", "old enUS");
        for (int i = 1; i <= 5; ++i)
            temp_.Write("Game/Data/f" + std::to_string(i) + ".dat", "old f" + std::to_string(i));
        temp_.Write("Game/Maps/a.map", "a");
        temp_.Write("Game/Maps/b.map", "b");
        temp_.Write("Game/Maps/Sub/c.map", "c");
        temp_.Write("Game/Mods/x.mod", "x");
        temp_.Write("Game/Saves/s1.sav", "save 1");
        temp_.Write("Game/Notes", "notes file");
        temp_.Write("Game/Cache/tmp.bin", "tmp");
        temp_.Write("Outside/keep.txt", "outside the game");
        ASSERT_EQ(symlink(temp_.Join("Outside").c_str(), temp_.Join("Game/Cache/home").c_str()), 0);
    }

    std::string G(const std::string& relative) const { return At("Game\\" + relative); }

    // Three passes over the disk above; the new files are collected for Execute.
    void Plan()
    {
        const UninstallInfo& normal = GetDefaultUninstallInfo();
        auto add = [&](uint32_t pass, const std::string& relative, const std::string& bytes) {
            const OpResult result = manager_.AddFile(pass, G(relative), normal, kReplace, false);
            ASSERT_LE(result.code, kResultWarning) << relative << ": " << result.message;
            files_.push_back({G(relative), pass, bytes});
        };
        auto check = [](const OpResult& result) { ASSERT_LE(result.code, kResultWarning) << result.message; };
        add(1, "Data\\base.keg", "base v1");
        for (int i = 1; i <= 5; ++i) add(1, "Data\\f" + std::to_string(i) + ".dat", "new f" + std::to_string(i));
        check(manager_.DeleteFile(1, G("Data\\patch.keg")));
        check(manager_.DeleteFolder(1, G("Maps")));
        check(manager_.AddFolder(1, G("Mods"), normal, kReplace, false));
        add(1, "Mods\\y.mod", "y");
        check(manager_.AddFolder(1, G("Saves"), normal, kOverlay, false));
        add(1, "Saves\\s2.sav", "save 2");
        add(1, "New\\Deep\\new.txt", "new");
        add(1, "x.txt", "x v1");

        add(2, "Data\\locale\\enUS.keg", "enUS v2");
        check(manager_.DeleteFile(2, G("Notes")));
        check(manager_.AddFolder(2, G("Notes"), normal, kReplace, false));
        add(2, "Notes\\readme.txt", "read me");
        check(manager_.DeleteFolder(2, G("Cache")));
        add(2, "Cache", "cache file");
        check(manager_.DeleteFile(2, G("x.txt")));

        add(3, "Data\\base.keg", "base v3");
        add(3, "x.txt", "x v3");
    }

    // The execute phase: every new file gets its bytes at its working path.
    void Execute()
    {
        for (const NewFile& file : files_) WriteFile(manager_.GetWorkingPath(file.pass, file.path), file.bytes);
    }

    Tree ExpectedAfter(const Tree& before) const
    {
        Tree after = before;
        for (const char* gone :
             {"Game/Data/patch.keg", "Game/Maps", "Game/Maps/a.map", "Game/Maps/b.map", "Game/Maps/Sub",
              "Game/Maps/Sub/c.map", "Game/Mods/x.mod", "Game/Cache/tmp.bin", "Game/Cache/home"})
            after.erase(gone);
        after["Game/Data/base.keg"] = "file:base v3";
        for (int i = 1; i <= 5; ++i)
            after["Game/Data/f" + std::to_string(i) + ".dat"] = "file:new f" + std::to_string(i);
        after["Game/Data/locale/enUS.keg"] = "file:enUS v2";
        after["Game/Mods/y.mod"] = "file:y";
        after["Game/Saves/s2.sav"] = "file:save 2";
        after["Game/New"] = "folder";
        after["Game/New/Deep"] = "folder";
        after["Game/New/Deep/new.txt"] = "file:new";
        after["Game/x.txt"] = "file:x v3";
        after["Game/Notes"] = "folder";
        after["Game/Notes/readme.txt"] = "file:read me";
        after["Game/Cache"] = "file:cache file";
        return after;
    }

    // Disk, plan, creation and execution; the tree as it was before the plan.
    Tree Prepare()
    {
        MakeDisk();
        const Tree before = ReadTree(temp_.Path());
        Plan();
        EXPECT_TRUE(manager_.CreateAllObjects(list_));
        EXPECT_TRUE(list_.empty());
        Execute();
        return before;
    }

    // A fresh start for another run in the same test.
    void Restart()
    {
        manager_.Reset();
        files_.clear();
        list_.clear();
        GetInstallLog().Clear();
        TarnwickTest::RemoveTree(temp_.Join("Game"));
        TarnwickTest::RemoveTree(temp_.Join("Outside"));
    }

    // Folders of replaced and of new files, planned, created and written; the tree before the plan
    // and, in *after, the tree the commit leaves.
    Tree PrepareFolders(int folders, int replaced, int added, Tree* after)
    {
        const Tree before = PlanFolders(folders, replaced, added, after);
        EXPECT_TRUE(manager_.CreateAllObjects(list_));
        EXPECT_TRUE(list_.empty());
        Execute();
        return before;
    }

    // The disk and the plan of PrepareFolders, nothing made yet.
    Tree PlanFolders(int folders, int replaced, int added, Tree* after)
    {
        char name[48];
        for (int f = 0; f < folders; ++f)
            for (int i = 0; i < replaced; ++i) {
                snprintf(name, sizeof name, "Game/P%d/r%03d.dat", f, i);
                temp_.Write(name, "old");
            }
        const Tree before = ReadTree(temp_.Path());
        *after = before;
        const UninstallInfo& normal = GetDefaultUninstallInfo();
        for (int f = 0; f < folders; ++f)
            for (int i = 0; i < replaced + added; ++i) {
                snprintf(name, sizeof name, "P%d\\%c%03d.dat", f, i < replaced ? 'r' : 'n', i);
                EXPECT_LE(manager_.AddFile(1, G(name), normal, kReplace, false).code, kResultWarning) << name;
                files_.push_back({G(name), 1, std::string("new ") + name});
                (*after)["Game/" + ToNative(name)] = std::string("file:new ") + name;
            }
        return before;
    }

    std::vector<NewFile> files_;
};

TEST_F(CommitTest, TheCommitPutsEveryPassInPlaceAndALaterFailureLeavesIt)
{
    const Tree before = Prepare();
    ASSERT_GE(manager_.GetPassCount(), 3u);
    EXPECT_TRUE(manager_.ResolveConflicts(list_));
    EXPECT_TRUE(list_.empty()) << list_.front().message;
    EXPECT_TRUE(manager_.IsCommitted());
    const Tree after = ReadTree(temp_.Path());
    EXPECT_EQ(TreeDifference(after, ExpectedAfter(before)), "");

    // The working paths are the final paths now.
    EXPECT_EQ(manager_.GetWorkingPath(3, G("Data\\base.keg")), G("Data\\base.keg"));
    EXPECT_EQ(manager_.GetWorkingPath(2, G("Notes\\readme.txt")), G("Notes\\readme.txt"));

    // A failure after the commit (postflight) undoes nothing: the old files are gone already.
    manager_.UncreateAllObjects(list_);
    EXPECT_TRUE(list_.empty());
    EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), ExpectedAfter(before)), "");

    // The report of what the install did, group by group.
    manager_.LogInstalledObjects();
    auto n = [&](const char* relative) { return temp_.Join(std::string("Game/") + relative); };
    std::vector<std::string> expected;
    for (const char* folder : {"New", "New/Deep", "Notes"}) expected.push_back("<InstalledFolder" + n(folder) + ">");
    for (const char* file :
         {"Cache", "Mods/y.mod", "New/Deep/new.txt", "Notes/readme.txt", "Saves/s2.sav", "x.txt", "Data/base.keg",
          "Data/f1.dat", "Data/f2.dat", "Data/f3.dat", "Data/f4.dat", "Data/f5.dat", "Data/locale/enUS.keg"})
        expected.push_back("<InstalledFile" + n(file) + ">");
    for (const char* file : {"Cache/home", "Cache/tmp.bin", "Data/patch.keg", "Maps/a.map", "Maps/b.map",
                             "Maps/Sub/c.map", "Mods/x.mod", "Notes"})
        expected.push_back("<DeletedFile" + n(file) + ">");
    for (const char* folder : {"Cache", "Maps", "Maps/Sub"}) expected.push_back("<DeletedFolder" + n(folder) + ">");
    EXPECT_EQ(TakeInstallLogLines(), expected);
}

// The occupant of a place goes aside as "<name>.Trash", or with eight hex digits before ".Trash" when
// that name is taken; the removal then finds it there. Here the removal fails, so the trash stays.
// (Files replaced by files go aside so only where the file system cannot trade their names.)
TEST_F(CommitTest, OccupantsGoAsideUnderTrashNames)
{
    ScopedNoExchange twoRenames;
    const Tree before = Prepare();
    Fault fault;
    fault.operation = Filestack::kDelete;
    fault.everyAfter = true;
    fault.pathPart = ".Trash";
    ScopedRetryClock clock(10000);
    {
        ScopedFault trashStays(fault);
        EXPECT_TRUE(manager_.ResolveConflicts(list_));
        EXPECT_TRUE(trashStays.Fired());
    }
    const Tree after = ReadTree(temp_.Path());
    std::string baseTrash;
    for (const auto& item : after) {
        if (IsNameBeside(item.first, "Game/Data/base.keg", "Trash")) baseTrash = item.first;
    }
    ASSERT_NE(baseTrash, "") << TreeDifference(after, before);
    EXPECT_EQ(after.at(baseTrash), "file:old base");
    EXPECT_EQ(after.at("Game/Data/base.keg.Trash"), "file:not ours");
    EXPECT_EQ(after.at("Game/Data/base.keg"), "file:base v3");
    // x.txt of pass 1 was written beside its place too, and the removal of pass 2 found it there.
    EXPECT_EQ(after.count("Game/x.txt.Trash"), 0u);
    EXPECT_EQ(after.at("Game/Notes.Trash"), "file:notes file");
    EXPECT_EQ(after.at("Game/Cache.Trash"), "folder");
    // The model names the occupants where they went.
    EXPECT_EQ(manager_.GetObject(G("Data\\base.keg"))->entries[0].name.str(), baseTrash.substr(10));
    EXPECT_EQ(manager_.GetWorkingPathBeforePass(1, G("Notes")), G("Notes.Trash"));

    bool listed = false;
    for (const OpResult& result : list_) {
        EXPECT_EQ(result.code, kResultError);
        listed = listed ||
                 result.message == "<ErrorDeletingFile" + temp_.Join(baseTrash) + "> (ConflictManager::RemoveObjects)";
    }
    EXPECT_TRUE(listed);
}

// For every k, the k-th move of the commit fails: the moves before it are undone, the created objects
// are deleted, and the folder tree is byte for byte what it was before the install.
// Both where replaced files trade names with their working files and where they go aside.
TEST_F(CommitTest, AFailingMoveRollsTheCommitBackWhereverItHappens)
{
    for (const bool trades : {true, false}) {
        std::unique_ptr<ScopedNoExchange> twoRenames(trades ? nullptr : new ScopedNoExchange);
        uint32_t moves = 0;
        {
            Restart();
            const Tree before = Prepare();
            ScopedFault count(Filestack::kMove, 0);
            ASSERT_TRUE(manager_.ResolveConflicts(list_));
            moves = count.Calls();
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), ExpectedAfter(before)), "");
        }
        // Seven files replaced by files: one move each when they trade names, two when they go aside.
        ASSERT_EQ(moves, trades ? 16u : 23u);
        ASSERT_GE(manager_.GetPassCount(), 3u);

        // Every move gets one attempt, so the fault makes it fail for good.
        ScopedRetryClock clock(10000);
        for (uint32_t k = 1; k <= moves; ++k) {
            Restart();
            const Tree before = Prepare();
            {
                ScopedFault fault(Filestack::kMove, k);
                EXPECT_FALSE(manager_.ResolveConflicts(list_)) << k;
                EXPECT_TRUE(fault.Fired()) << k;
            }
            EXPECT_FALSE(manager_.IsCommitted());
            ASSERT_EQ(list_.size(), 1u) << k;
            EXPECT_EQ(list_[0].code, kResultError);
            const std::string& text = list_[0].message;
            EXPECT_TRUE(text.find("(ConflictManager::ResolveConflicts/1)") != std::string::npos ||
                        text.find("(ConflictManager::ResolveConflicts/2)") != std::string::npos ||
                        text.find("(ConflictManager::ResolveConflicts/3)") != std::string::npos)
                << text;
            manager_.UncreateAllObjects(list_);
            EXPECT_EQ(list_.size(), 1u) << k << ": " << list_.back().message;
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), before), "") << "k = " << k;
            // Uncreating again finds nothing left to delete.
            manager_.UncreateAllObjects(list_);
            EXPECT_EQ(list_.size(), 1u);
        }
    }
}

// Undoing a failed install deletes what it created; for every k, the k-th of those deletes fails:
// that one object stays and is named in a warning, and everything else is as it was before.
TEST_F(CommitTest, AFailedUncreationLeavesOnlyTheObjectItNames)
{
    uint32_t deletes = 0;
    uint32_t folders = 0;
    {
        const Tree before = Prepare();
        ScopedFault countDeletes(Filestack::kDelete, 0);
        ScopedFault countFolders(Filestack::kRemoveDirectory, 0);
        manager_.UncreateAllObjects(list_);
        deletes = countDeletes.Calls();
        folders = countFolders.Calls();
        EXPECT_TRUE(list_.empty());
        EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), before), "");
    }
    ASSERT_GE(deletes, 15u);
    ASSERT_GE(folders, 3u);

    for (uint32_t operation : {Filestack::kDelete, Filestack::kRemoveDirectory}) {
        for (uint32_t k = 1; k <= (operation == Filestack::kDelete ? deletes : folders); ++k) {
            Restart();
            const Tree before = Prepare();
            {
                ScopedFault fault(operation, k);
                manager_.UncreateAllObjects(list_);
                EXPECT_TRUE(fault.Fired());
            }
            // What stays is the object whose delete failed and the new folders that hold it, each
            // named in a warning; nothing else differs from before.
            const Tree after = ReadTree(temp_.Path());
            std::set<std::string> extra;
            for (const auto& item : after) {
                if (!before.count(item.first))
                    extra.insert(temp_.Join(item.first));
                else
                    EXPECT_EQ(item.second, before.at(item.first)) << item.first;
            }
            for (const auto& item : before) EXPECT_TRUE(after.count(item.first)) << item.first;
            std::set<std::string> warned;
            for (const OpResult& result : list_) {
                EXPECT_EQ(result.code, kResultWarning);
                const size_t open = result.message.find(temp_.Path());
                const size_t close = result.message.find('>');
                ASSERT_NE(open, std::string::npos) << result.message;
                warned.insert(result.message.substr(open, close - open));
                EXPECT_NE(result.message.find("> (ConflictManager::UncreateObjects)"), std::string::npos);
            }
            EXPECT_FALSE(extra.empty()) << "k = " << k;
            EXPECT_EQ(warned, extra) << "k = " << k;
        }
    }
}

// A failed move while undoing is reported and the undo goes on.
TEST_F(CommitTest, AFailedUndoIsAWarning)
{
    Prepare();
    ScopedRetryClock clock(10000);
    {
        ScopedFault commit(Filestack::kMove, 4);
        ScopedFault undo(Filestack::kMove, 5);
        EXPECT_FALSE(manager_.ResolveConflicts(list_));
    }
    ASSERT_EQ(list_.size(), 2u);
    EXPECT_EQ(list_[1].code, kResultWarning);
    EXPECT_NE(list_[1].message.find("(ConflictManager::ResolveConflicts/rollback)"), std::string::npos);
}

// A delete of the removal that fails once is tried again and the install ends as planned; the log
// says so.
TEST_F(CommitTest, TheRemovalRetriesAFailedDelete)
{
    uint32_t deletes = 0;
    uint32_t folders = 0;
    {
        Prepare();
        ScopedFault countDeletes(Filestack::kDelete, 0);
        ScopedFault countFolders(Filestack::kRemoveDirectory, 0);
        ASSERT_TRUE(manager_.ResolveConflicts(list_));
        deletes = countDeletes.Calls();
        folders = countFolders.Calls();
    }
    ASSERT_GT(deletes, 5u);
    ASSERT_GE(folders, 3u);

    ScopedRetryClock clock;
    for (uint32_t operation : {Filestack::kDelete, Filestack::kRemoveDirectory}) {
        for (uint32_t k = 1; k <= (operation == Filestack::kDelete ? deletes : folders); ++k) {
            Restart();
            const Tree before = Prepare();
            {
                ScopedFault fault(operation, k);
                EXPECT_TRUE(manager_.ResolveConflicts(list_));
                EXPECT_TRUE(fault.Fired());
            }
            EXPECT_TRUE(list_.empty()) << k << ": " << list_.front().message;
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), ExpectedAfter(before)), "") << "k = " << k;
            const std::vector<std::string> lines = TakeInstallLogLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(0, 15), "Error deleting ");
            const std::string tail = ".  Will retry.  (1 attempt(s) in 0ms)";
            EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
        }
    }
}

// Two names of one folder that differ only in case are two files here: the place the commit has just
// emptied is not taken for its other-case sibling, neither by the commit nor by its rollback.
TEST_F(CommitTest, NamesDifferingOnlyInCaseAreCommittedAndRolledBackApart)
{
    ScopedRetryClock clock(10000);
    for (const int run : {0, 1, 2, 3}) {
        // Replaced files trade names with their working files, or (runs 2 and 3) go aside.
        const bool fail = run % 2 != 0, trades = run < 2;
        std::unique_ptr<ScopedNoExchange> twoRenames(trades ? nullptr : new ScopedNoExchange);
        Restart();
        temp_.Write("Game/Data/update.KEG", "old lower");
        temp_.Write("Game/Data/UPDATE.KEG", "old upper");
        temp_.Write("Game/Data/a.dat", "old a");
        const Tree before = ReadTree(temp_.Path());
        const UninstallInfo& normal = GetDefaultUninstallInfo();
        ASSERT_LE(manager_.AddFile(1, G("Data\\update.KEG"), normal, kReplace, false).code, kResultWarning);
        ASSERT_LE(manager_.AddFile(1, G("Data\\a.dat"), normal, kReplace, false).code, kResultWarning);
        ASSERT_TRUE(manager_.CreateAllObjects(list_));
        WriteFile(manager_.GetWorkingPath(1, G("Data\\update.KEG")), "new lower");
        WriteFile(manager_.GetWorkingPath(1, G("Data\\a.dat")), "new a");
        if (!fail) {
            EXPECT_TRUE(manager_.ResolveConflicts(list_));
            EXPECT_TRUE(list_.empty()) << list_.front().message;
            manager_.RemoveObjects(1, list_);
            EXPECT_TRUE(list_.empty()) << list_.front().message;
            Tree expected = before;
            expected["Game/Data/update.KEG"] = "file:new lower";
            expected["Game/Data/a.dat"] = "file:new a";
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), expected), "");
            continue;
        }
        // The commit visits the archive before a.dat (reverse order): its moves succeed, then the
        // last move of the commit, a.dat's last, fails, and everything is undone.
        {
            Fault last;
            last.operation = Filestack::kMove;
            last.pathPart = "a.dat";
            last.nth = trades ? 1 : 2;
            ScopedFault fault(last);
            EXPECT_FALSE(manager_.ResolveConflicts(list_));
            EXPECT_TRUE(fault.Fired());
        }
        ASSERT_EQ(list_.size(), 1u);
        manager_.UncreateAllObjects(list_);
        EXPECT_EQ(list_.size(), 1u) << list_.back().message;
        EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), before), "");
    }
}

// The deletes, folder removals and moves of the file layer with the thread that made them, while a
// test records them.
struct Call {
    uint32_t code;
    std::string path;
    std::string second;
    pthread_t thread;
};
// With meetOn, the first call of that operation (on a path holding meetPath) waits (a few seconds
// at most) until another thread makes one too: whether work is shared out over threads is then told by the code, not by how soon
// the system happens to run the threads it started.
class CallRecorder {
public:
    explicit CallRecorder(uint32_t meetOn = 0, const std::string& meetPath = std::string())
    {
        static bool pushed = (Filestack::Push(&kTable), true);
        (void)pushed;
        std::lock_guard<std::mutex> hold(lock_);
        calls_ = &seen_;
        meetOn_ = meetOn;
        meetPath_ = meetPath;
        met_ = meetOn == 0;
        first_ = false;
    }
    ~CallRecorder() { Stop(); }
    // The calls recorded; nothing is recorded after the first call of this.
    const std::vector<Call>& Stop()
    {
        std::lock_guard<std::mutex> hold(lock_);
        calls_ = nullptr;
        return seen_;
    }

private:
    static bool Record(Filestack::Layer* self, Filestack::Request* request)
    {
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (calls_)
                calls_->push_back({request->operation, ToNative(request->path),
                                   ToNative(request->secondPath ? request->secondPath : ""), pthread_self()});
            if (calls_ && !met_ && request->operation == meetOn_ &&
                calls_->back().path.find(meetPath_) != std::string::npos) {
                if (!first_) {
                    first_ = true;
                    firstThread_ = pthread_self();
                    meeting_.wait_for(hold, std::chrono::seconds(5), [] { return met_; });
                    met_ = true;  // alone: the test says so
                } else if (!pthread_equal(firstThread_, pthread_self())) {
                    met_ = true;
                    meeting_.notify_all();
                }
            }
        }
        return TarnwickTest::PassBelow(self, &kTable, request);
    }
    static const Filestack::Layer kTable;
    static std::mutex lock_;
    static std::condition_variable meeting_;
    static std::vector<Call>* calls_;
    static uint32_t meetOn_;
    static std::string meetPath_;
    static bool met_, first_;
    static pthread_t firstThread_;
    std::vector<Call> seen_;
};

// The commit while every delete of a path holding pathPart fails, so that those old files stay; the
// calls it made, recorded as CallRecorder(meetOn, meetPath) records them.
std::vector<Call> CommitKeeping(ConflictManager& manager, MessageList& list, const std::string& pathPart,
                                uint32_t meetOn = 0, const std::string& meetPath = std::string())
{
    Fault stays;
    stays.operation = Filestack::kDelete;
    stays.everyAfter = true;
    stays.pathPart = pathPart;
    ScopedFault fault(stays);
    CallRecorder recorder(meetOn, meetPath);
    EXPECT_TRUE(manager.ResolveConflicts(list));
    return recorder.Stop();
}
const Filestack::Layer CallRecorder::kTable = [] {
    Filestack::Layer layer{};
    layer.id = &CallRecorder::kTable;
    for (uint32_t code : {Filestack::kDelete, Filestack::kRemoveDirectory, Filestack::kMove})
        layer.slots[Filestack::SlotIndex(code)] = CallRecorder::Record;
    return layer;
}();
std::mutex CallRecorder::lock_;
std::condition_variable CallRecorder::meeting_;
std::vector<Call>* CallRecorder::calls_ = nullptr;
uint32_t CallRecorder::meetOn_ = 0;
std::string CallRecorder::meetPath_;
bool CallRecorder::met_ = true;
bool CallRecorder::first_ = false;
pthread_t CallRecorder::firstThread_;

// The removal deletes a run of files on several threads, removes a folder only after all of its
// contents are gone, and reports each file that stays in the order of the removals.
TEST_F(CommitTest, RemovalsOfManyFilesOverlapAndKeepTheirOrder)
{
    // The old files go aside under trash names, by which the messages below name them.
    ScopedNoExchange twoRenames;
    const UninstallInfo& normal = GetDefaultUninstallInfo();
    char name[32];
    for (int i = 0; i < 64; ++i) {
        snprintf(name, sizeof name, "Game/Many/f%03d.dat", i);
        temp_.Write(name, "old");
    }
    for (int i = 0; i < 40; ++i) {
        snprintf(name, sizeof name, "Game/Old/o%03d.dat", i);
        temp_.Write(name, "old");
    }
    for (int i = 0; i < 64; ++i) {
        snprintf(name, sizeof name, "Many\\f%03d.dat", i);
        ASSERT_LE(manager_.AddFile(1, G(name), normal, kReplace, false).code, kResultWarning);
    }
    ASSERT_LE(manager_.DeleteFolder(1, G("Old")).code, kResultWarning);
    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    for (int i = 0; i < 64; ++i) {
        snprintf(name, sizeof name, "Many\\f%03d.dat", i);
        WriteFile(manager_.GetWorkingPath(1, G(name)), "new");
    }

    ScopedRetryClock clock(10000);
    const std::vector<Call> seen = CommitKeeping(manager_, list_, "f01", Filestack::kDelete, "/Many/");
    // f010 to f019 stay as trash, each named once, in the removal's order (the model's, backwards).
    ASSERT_EQ(list_.size(), 10u);
    for (size_t i = 0; i < list_.size(); ++i) {
        snprintf(name, sizeof name, "f%03d.dat.Trash>", static_cast<int>(19 - i));
        EXPECT_NE(list_[i].message.find(name), std::string::npos) << list_[i].message;
    }
    const Tree after = ReadTree(temp_.Path());
    EXPECT_EQ(after.count("Game/Old"), 0u);
    EXPECT_EQ(after.at("Game/Many/f005.dat"), "file:new");
    EXPECT_EQ(after.at("Game/Many/f015.dat.Trash"), "file:old");

    std::set<pthread_t> threads;
    long lastContent = -1, folderRemoved = -1;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].code == Filestack::kDelete && seen[i].path.find("/Many/") != std::string::npos)
            threads.insert(seen[i].thread);
        if (seen[i].code == Filestack::kDelete && seen[i].path.find("/Old/") != std::string::npos)
            lastContent = static_cast<long>(i);
        if (seen[i].code == Filestack::kRemoveDirectory && seen[i].path == temp_.Join("Game/Old"))
            folderRemoved = static_cast<long>(i);
    }
    EXPECT_GT(threads.size(), 1u);
    EXPECT_GT(lastContent, 0);
    EXPECT_GT(folderRemoved, lastContent);
}

// A few large old files are deleted side by side too: where every freed block goes to the device
// before a delete returns, each of them waits for megabytes of it.
TEST_F(CommitTest, RemovalsOfAFewLargeFilesOverlap)
{
    const UninstallInfo& normal = GetDefaultUninstallInfo();
    const std::string large(4 << 20, 'o');
    char name[32];
    for (int i = 0; i < 8; ++i) {
        snprintf(name, sizeof name, "Game/Large/l%d.dat", i);
        temp_.Write(name, large);
        snprintf(name, sizeof name, "Large\\l%d.dat", i);
        ASSERT_LE(manager_.AddFile(1, G(name), normal, kReplace, false).code, kResultWarning);
    }
    // As the install asks before it makes anything: what the replaced files hold.
    EXPECT_EQ(manager_.GetReplacedBytes(), 8u * large.size());
    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    for (int i = 0; i < 8; ++i) {
        snprintf(name, sizeof name, "Large\\l%d.dat", i);
        WriteFile(manager_.GetWorkingPath(1, G(name)), "new");
    }
    std::vector<Call> seen;
    {
        CallRecorder recorder(Filestack::kDelete, "/Large/");
        EXPECT_TRUE(manager_.ResolveConflicts(list_));
        seen = recorder.Stop();
    }
    EXPECT_TRUE(list_.empty()) << list_.front().message;
    const Tree after = ReadTree(temp_.Path());
    for (int i = 0; i < 8; ++i) {
        snprintf(name, sizeof name, "Game/Large/l%d.dat", i);
        EXPECT_EQ(after.at(name), "file:new");
        EXPECT_EQ(after.count(std::string(name) + ".Trash"), 0u);
    }
    std::set<pthread_t> threads;
    for (const Call& call : seen) {
        if (call.code == Filestack::kDelete && call.path.find("/Large/") != std::string::npos)
            threads.insert(call.thread);
    }
    EXPECT_GT(threads.size(), 1u);
}

// A file replaced by a file trades names with its working file in one move: the old file then stands
// under the working name until its removal, which finds it there. One whose name the plan spells in
// another case than the disk goes aside and takes the plan's spelling, as before. Here one removal
// fails, so that old file stays.
TEST_F(CommitTest, AFileReplacedByAFileTradesNamesWithItsWorkingFileInOneMove)
{
    const UninstallInfo& normal = GetDefaultUninstallInfo();
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) temp_.Write(std::string("Game/Data/") + name, "old");
    for (const char* path : {"Data\\a.dat", "Data\\B.DAT", "Data\\c.dat"})
        ASSERT_LE(manager_.AddFile(1, G(path), normal, kReplace, false).code, kResultWarning);
    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    std::map<std::string, std::string> working;
    for (const char* path : {"Data\\a.dat", "Data\\B.DAT", "Data\\c.dat"}) {
        working[path] = ToNative(manager_.GetWorkingPath(1, G(path)));
        WriteFile(working[path], "new");
    }

    ScopedRetryClock clock(10000);
    const std::vector<Call> calls = CommitKeeping(manager_, list_, "a.dat");
    std::vector<std::string> moves;
    for (const Call& call : calls)
        if (call.code == Filestack::kMove) moves.push_back(call.path + " -> " + call.second);
    const std::string data = temp_.Join("Game/Data/");
    const std::vector<std::string> expected = {
        working["Data\\c.dat"] + " -> " + data + "c.dat",
        data + "B.DAT -> " + data + "B.DAT.Trash",
        working["Data\\B.DAT"] + " -> " + data + "B.DAT",
        working["Data\\a.dat"] + " -> " + data + "a.dat",
    };
    EXPECT_EQ(moves, expected);

    const Tree after = ReadTree(temp_.Path());
    Tree expectedTree;
    expectedTree["Game"] = expectedTree["Game/Data"] = "folder";
    expectedTree["Game/Data/a.dat"] = expectedTree["Game/Data/B.DAT"] = expectedTree["Game/Data/c.dat"] = "file:new";
    expectedTree[working["Data\\a.dat"].substr(temp_.Path().size() + 1)] = "file:old";
    EXPECT_EQ(TreeDifference(after, expectedTree), "");
    ASSERT_EQ(list_.size(), 1u);
    EXPECT_EQ(list_[0].message, "<ErrorDeletingFile" + working["Data\\a.dat"] + "> (ConflictManager::RemoveObjects)");
    // The model names the old file where it stands.
    const std::string& workingA = working["Data\\a.dat"];
    EXPECT_EQ(manager_.GetObject(G("Data\\a.dat"))->entries[0].name.str(), workingA.substr(workingA.rfind('/') + 1));
}

// The moves of the commit in different folders are made on several threads; those of one folder keep
// their order (contents before folders, an occupant aside before its replacement comes). A move
// that fails once is tried again, one that fails for good undoes every move made, in any folder.
TEST_F(CommitTest, MovesInManyFoldersOverlapAndKeepEachFoldersOrder)
{
    Tree after;
    for (const bool trades : {true, false}) {
        std::unique_ptr<ScopedNoExchange> twoRenames(trades ? nullptr : new ScopedNoExchange);
        Restart();
        // One plain trash name is taken: that occupant goes aside under a drawn one, unless it trades
        // names with its working file.
        temp_.Write("Game/P0/r005.dat.Trash", "not ours");
        const Tree before = PrepareFolders(6, 24, 8, &after);
        CallRecorder recorder(Filestack::kMove);
        EXPECT_TRUE(manager_.ResolveConflicts(list_));
        const std::vector<Call>& calls = recorder.Stop();
        EXPECT_TRUE(list_.empty()) << list_.front().message;
        EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), after), "");

        // Per folder, in the model's order backwards: "<name>" aside to "<name>.Trash", then the working
        // file to "<name>" (or the two trading names in one move); a new file's working file to its name.
        std::set<pthread_t> threads;
        std::map<std::string, std::vector<std::string>> perFolder;
        for (const Call& call : calls) {
            if (call.code != Filestack::kMove) continue;
            threads.insert(call.thread);
            const size_t slash = call.second.rfind('/');
            const std::string from = call.path.substr(slash + 1), to = call.second.substr(slash + 1);
            if (IsNameBeside(to, from, "Trash"))
                perFolder[call.second.substr(0, slash)].push_back(from + ".*.Trash");
            else if (to == from + ".Trash" || IsNameBeside(from, to, "temp"))
                perFolder[call.second.substr(0, slash)].push_back(to);
            else
                ADD_FAILURE() << call.path << " -> " << call.second;
        }
        EXPECT_GT(threads.size(), 1u);
        ASSERT_EQ(perFolder.size(), 6u);
        for (const auto& folder : perFolder) {
            std::vector<std::string> names, expected;
            char name[32];
            for (int i = 0; i < 24 + 8; ++i) {
                snprintf(name, sizeof name, "%c%03d.dat", i < 24 ? 'r' : 'n', i);
                names.push_back(name);
            }
            std::sort(names.rbegin(), names.rend());
            const bool drawn = folder.first == temp_.Join("Game/P0");
            for (const std::string& n : names) {
                if (n[0] == 'r' && !trades) expected.push_back(n + (drawn && n == "r005.dat" ? ".*.Trash" : ".Trash"));
                expected.push_back(n);
            }
            EXPECT_EQ(folder.second, expected) << folder.first;
        }
    }

    // The k-th move fails once: it is tried again, or (time passing fast) it fails for good. The
    // last move is the 192nd where the replaced files trade names, the 336th where they go aside.
    for (const bool once : {true, false}) {
        for (const uint32_t k : {1u, 40u, 150u, 192u, 336u}) {
            std::unique_ptr<ScopedNoExchange> twoRenames(k > 192 ? new ScopedNoExchange : nullptr);
            Restart();
            const Tree before = PrepareFolders(6, 24, 8, &after);
            ScopedRetryClock clock(once ? 0 : 10000);
            bool committed;
            {
                ScopedFault fault(Filestack::kMove, k);
                committed = manager_.ResolveConflicts(list_);
                EXPECT_TRUE(fault.Fired()) << k;
            }
            if (once) {
                EXPECT_TRUE(committed) << k;
                EXPECT_TRUE(list_.empty()) << k << ": " << list_.front().message;
                EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), after), "") << "k = " << k;
                const std::vector<std::string> lines = TakeInstallLogLines();
                ASSERT_EQ(lines.size(), 1u) << k;
                EXPECT_EQ(lines[0].substr(0, 13), "Error moving ") << lines[0];
                EXPECT_NE(lines[0].find(".  Will retry.  (1 attempt(s) in 0ms)"), std::string::npos) << lines[0];
                continue;
            }
            EXPECT_FALSE(committed) << k;
            ASSERT_EQ(list_.size(), 1u) << k;
            EXPECT_NE(list_[0].message.find("(ConflictManager::ResolveConflicts/"), std::string::npos)
                << list_[0].message;
            manager_.UncreateAllObjects(list_);
            EXPECT_EQ(list_.size(), 1u) << k << ": " << list_.back().message;
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), before), "") << "k = " << k;
        }
    }
}

TEST_F(CommitTest, APathThatVanishedBeforeTheRemovalIsReported)
{
    Prepare();
    ASSERT_EQ(unlink(temp_.Join("Game/Data/patch.keg").c_str()), 0);
    EXPECT_TRUE(manager_.ResolveConflicts(list_));
    ASSERT_EQ(list_.size(), 1u);
    EXPECT_EQ(list_[0].message,
              "<ErrorDeletingFile" + temp_.Join("Game/Data/patch.keg") + "> (ConflictManager::RemoveObjects)");
    EXPECT_TRUE(TakeInstallLogLines().empty());
}

// Working names are claimed exclusively: a temporary name that something took meanwhile is drawn
// anew, and a final place that something took meanwhile is refused and left alone.
TEST_F(CommitTest, CreationNeverTakesWhatStandsAtAWorkingPath)
{
    const UninstallInfo& normal = GetDefaultUninstallInfo();
    temp_.Write("Game/a.txt", "old a");
    ASSERT_LE(manager_.AddFile(1, G("a.txt"), normal, kReplace, false).code, kResultWarning);
    const std::string taken = manager_.GetWorkingPath(1, G("a.txt"));
    WriteFile(taken, "someone else's");
    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    const std::string drawn = manager_.GetWorkingPath(1, G("a.txt"));
    EXPECT_NE(drawn, taken);
    EXPECT_TRUE(IsNameBeside(ToNative(drawn), temp_.Join("Game/a.txt"), "temp"));
    EXPECT_EQ(temp_.Read(ToNative(taken).substr(temp_.Path().size() + 1)), "someone else's");
    EXPECT_EQ(temp_.Read("Game/" + ToNative(drawn).substr(ToNative(drawn).rfind('/') + 1)), "");

    // Nor what stands there in another letter case.
    Restart();
    temp_.Write("Game/a.txt", "old a");
    ASSERT_LE(manager_.AddFile(1, G("a.txt"), normal, kReplace, false).code, kResultWarning);
    std::string variant = ToNative(manager_.GetWorkingPath(1, G("a.txt")));
    for (size_t i = variant.rfind('/') + 1; i < variant.size(); ++i) variant[i] = char(std::toupper(variant[i]));
    WriteFile(variant, "someone else's");
    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    EXPECT_TRUE(list_.empty());
    const std::string made = ToNative(manager_.GetWorkingPath(1, G("a.txt")));
    EXPECT_FALSE(Tarnwick::String::EqualI(made.c_str(), variant.c_str())) << made;
    EXPECT_EQ(temp_.Read(variant.substr(temp_.Path().size() + 1)), "someone else's");
    EXPECT_EQ(temp_.Read(made.substr(temp_.Path().size() + 1)), "");

    struct Case {
        bool folder;
        bool optional;
        int32_t code;
        const char* message;
    } cases[] = {
        // A new file is written beside its place (a taken name is drawn anew, above); a new folder is
        // made in its place, which must still be free.
        {true, false, kResultError, "<CouldntCreateFolder%s> (ConflictManager::CreateObjects) (File exists)"},
        {true, true, kResultWarning, "<CouldntCreateFolder%s> (ConflictManager::CreateObjects) (File exists)"},
    };
    for (const Case& c : cases) {
        Restart();
        temp_.MakeFolder("Game");
        const std::string place = G("b");
        const OpResult planned = c.folder ? manager_.TryAddFolder(1, place, normal, kReplace, c.optional)
                                          : manager_.TryAddFile(1, place, normal, kReplace, c.optional);
        ASSERT_EQ(planned.code, kResultSuccess);
        EXPECT_EQ(manager_.GetWorkingPath(1, place), place);
        // A link appears where the plan found nothing.
        ASSERT_EQ(symlink(temp_.Join("Elsewhere").c_str(), temp_.Join("Game/b").c_str()), 0);
        const Tree before = ReadTree(temp_.Path());
        EXPECT_EQ(manager_.CreateAllObjects(list_), c.code != kResultError);
        ASSERT_EQ(list_.size(), 1u);
        EXPECT_EQ(list_[0].code, c.code);
        std::string message = c.message;
        message.replace(message.find("%s"), 2, temp_.Join("Game/b"));
        EXPECT_EQ(list_[0].message, message);
        manager_.UncreateAllObjects(list_);
        EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), before), "");
    }
}

TEST_F(CommitTest, TheRetryingHelpersStopAtFiftyAttemptsOrTheTimeLimit)
{
    temp_.Write("stuck.dat", "x");
    temp_.MakeFolder("to");
    const std::string stuck = At("stuck.dat");
    const std::string target = At("to\\stuck.dat");
    struct Case {
        uint64_t bytesWritten;
        uint32_t attempts;
        uint32_t elapsed;
    } cases[] = {
        {0, 11, 5500},                // the shortest limit, 5 s
        {10000000, 11, 5500},         // 600 ms, raised to 5 s
        {200000000, 17, 13600},       // 12 s
        {5000000000ull, 50, 122500},  // 300 s would allow more; 50 is the most
    };
    for (const Case& c : cases) {
        for (bool move : {false, true}) {
            manager_.Reset();
            GetInstallerState().bytesWritten = c.bytesWritten;
            ScopedRetryClock clock;
            {
                Fault fault;
                fault.operation = move ? Filestack::kMove : Filestack::kDelete;
                fault.everyAfter = true;
                ScopedFault stuckFile(fault);
                EXPECT_FALSE(move ? MoveWithRetry(stuck, target) : DeleteWithRetry(stuck));
                EXPECT_EQ(stuckFile.Calls(), c.attempts);
            }
            const std::vector<std::string> lines = TakeInstallLogLines();
            ASSERT_EQ(lines.size(), c.attempts);
            const std::string what = move ? "moving " + stuck + " to " + target : "deleting " + stuck;
            uint32_t elapsed = 0;
            for (uint32_t n = 1; n < c.attempts; ++n) {
                EXPECT_EQ(lines[n - 1], "Error " + what + ".  Will retry.  (" + std::to_string(n) + " attempt(s) in " +
                                            std::to_string(elapsed) + "ms)");
                EXPECT_EQ(ScopedRetryClock::Pauses()[n - 1], 100 * n);
                elapsed += 100 * n;
            }
            EXPECT_EQ(elapsed, c.elapsed);
            EXPECT_EQ(lines.back(),
                      std::string(move ? "Failed to move " + stuck + " to " + target : "Failed to delete " + stuck) +
                          ".  (" + std::to_string(c.attempts) + " attempt(s) in " + std::to_string(c.elapsed) + "ms)");
        }
    }
    EXPECT_EQ(temp_.Read("stuck.dat"), "x");

    // The limit is fixed by the first call of the run: what is written later does not change it.
    manager_.Reset();
    GetInstallerState().bytesWritten = 0;
    {
        ScopedRetryClock clock;
        EXPECT_TRUE(MoveWithRetry(stuck, target));
        EXPECT_TRUE(MoveWithRetry(target, stuck));
        GetInstallerState().bytesWritten = 200000000;
        {
            Fault fault;
            fault.operation = Filestack::kMove;
            fault.everyAfter = true;
            ScopedFault stuckFile(fault);
            EXPECT_FALSE(MoveWithRetry(stuck, target));
            EXPECT_EQ(stuckFile.Calls(), 11u);
        }
        TakeInstallLogLines();
    }

    // Nothing to do is no attempt and no line.
    EXPECT_FALSE(DeleteWithRetry(""));
    EXPECT_FALSE(DeleteWithRetry(At("missing")));
    EXPECT_FALSE(MoveWithRetry(At("missing"), target));
    EXPECT_FALSE(MoveWithRetry(stuck, ""));
    EXPECT_TRUE(TakeInstallLogLines().empty());
}

// A link is deleted as a link, never what it leads to.
// A move that succeeds asks the disk for nothing else; one whose source is not there fails at once,
// without a line in the log.
TEST_F(CommitTest, AMoveThatSucceedsAsksNothingMore)
{
    temp_.Write("a.dat", "a");
    ScopedFault types(Filestack::kPathType, 0);
    EXPECT_TRUE(MoveWithRetry(At("a.dat"), At("b.dat")));
    EXPECT_EQ(types.Calls(), 0u);
    EXPECT_EQ(temp_.Read("b.dat"), "a");
    EXPECT_FALSE(MoveWithRetry(At("a.dat"), At("c.dat")));
    EXPECT_TRUE(TakeInstallLogLines().empty());
}

TEST_F(CommitTest, DeleteWithRetryRemovesALinkItself)
{
    temp_.Write("Real/inside.txt", "kept");
    ASSERT_EQ(symlink(temp_.Join("Real").c_str(), temp_.Join("link").c_str()), 0);
    ASSERT_EQ(symlink(temp_.Join("gone").c_str(), temp_.Join("dangling").c_str()), 0);
    EXPECT_TRUE(DeleteWithRetry(At("link")));
    EXPECT_TRUE(DeleteWithRetry(At("dangling")));
    EXPECT_FALSE(temp_.Has("link"));
    EXPECT_FALSE(temp_.Has("dangling"));
    EXPECT_EQ(temp_.Read("Real/inside.txt"), "kept");
}

}  // namespace

// ---- The journal

// An install into the game folder keeps its journal there.
class JournalTest : public CommitTest {
protected:
    void SetUp() override
    {
        CommitTest::SetUp();
        GetInstallerState().installFolder = G("");
        journal_ = CommitJournal::PathFor(G(""));
    }
    void TearDown() override
    {
        GetInstallerState().installFolder.clear();
        CommitTest::TearDown();
    }

    // A kill at each file operation of act, made in a child process: the journal's recovery leaves
    // the game byte for byte as it was before the install or as the install leaves it, never a mix,
    // and no working file, trash or journal behind. prepare makes the disk and the plan and gives the
    // trees before and after act; with after empty only the tree before counts. Gives how often the
    // install was undone and how often finished.
    std::pair<uint32_t, uint32_t> KillAtEveryOperation(const std::function<Tree(Tree* after)>& prepare,
                                                       const std::function<bool()>& act)
    {
        uint32_t operations = 0;
        {
            Tree after;
            prepare(&after);
            Fault count;
            count.operation = TarnwickTest::kAnyFileOperation;
            count.nth = 0;
            ScopedFault counting(count);
            EXPECT_TRUE(act());
            operations = counting.Calls();
            if (!after.empty()) {
                EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), after), "");
            }
        }
        EXPECT_GT(operations, 20u);
        uint32_t back = 0, forward = 0;
        for (uint32_t k = 1; k <= operations; ++k) {
            Restart();
            Tree after;
            const Tree before = prepare(&after);
            if (after.empty()) after = before;
            fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                Fault kill;
                kill.operation = TarnwickTest::kAnyFileOperation;
                kill.nth = k;
                kill.exitProcess = true;
                ScopedFault killing(kill);
                act();
                _exit(0);
            }
            int status = -1;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), TarnwickTest::kFaultExitStatus) << "operation " << k;
            const CommitJournal::Recovery recovery = CommitJournal::Recover(journal_);
            EXPECT_TRUE(recovery.failures.empty()) << "operation " << k << ": " << recovery.failures[0];
            // Without a journal the kill came after the commit had finished and deleted it.
            const bool installed = !recovery.found || recovery.forward;
            (installed ? forward : back) += 1;
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), installed ? after : before), "")
                << "killed at operation " << k << " of " << operations << (installed ? ", forward" : ", back");
        }
        return {back, forward};
    }

    std::string journal_;
};

TEST_F(JournalTest, AKillAtAnyOperationOfTheCommitIsFinishedOrUndone)
{
    // Replaced files trade names with their working files, or go aside where the file system cannot.
    for (const bool trades : {true, false}) {
        std::unique_ptr<ScopedNoExchange> twoRenames(trades ? nullptr : new ScopedNoExchange);
        Restart();
        const auto ways = KillAtEveryOperation(
            [this](Tree* after) {
                const Tree before = Prepare();
                EXPECT_TRUE(temp_.Has("Game/" + std::string(CommitJournal::kName)));
                *after = ExpectedAfter(before);
                return before;
            },
            [this] { return manager_.ResolveConflicts(list_); });
        EXPECT_GT(ways.first, 0u);
        EXPECT_GT(ways.second, 0u);
    }
}

// The same where the moves of many folders are made on several threads: a kill leaves any of them
// made, in any folder, and the recovery puts each back or forward.
TEST_F(JournalTest, AKillAtAnyOperationOfACommitOnSeveralThreadsIsFinishedOrUndone)
{
    const auto ways = KillAtEveryOperation([this](Tree* after) { return PrepareFolders(3, 6, 2, after); },
                                           [this] { return manager_.ResolveConflicts(list_); });
    EXPECT_GT(ways.first, 0u);
    EXPECT_GT(ways.second, 0u);
}

// A kill at each file operation of the making of the working files and folders: the recovery removes
// everything the install made and nothing else.
TEST_F(JournalTest, AKillAtAnyOperationOfTheCreationLeavesNothingOfTheInstall)
{
    KillAtEveryOperation(
        [this](Tree*) {
            MakeDisk();
            Tree before = ReadTree(temp_.Path());
            Plan();
            // Something else takes one working name before it is made: it is not the install's.
            const std::string taken =
                ToNative(manager_.GetWorkingPath(1, G("Data\\f3.dat"))).substr(temp_.Path().size() + 1);
            temp_.Write(taken, "someone else's");
            before[taken] = "file:someone else's";
            return before;
        },
        [this] { return manager_.CreateAllObjects(list_); });
}

// The working files of several folders are journaled in runs: the records of a run in the plan's
// order before any of them is made, their outcomes after in the same order, and a name found taken
// tried again and drawn anew on its own after its run.
TEST_F(JournalTest, WorkingFilesAreJournaledInRunsInThePlansOrder)
{
    constexpr size_t kRun = ConflictManager::kCreationRun;
    constexpr size_t kFiles = kRun + 176;
    static_assert(kFiles % 4 == 0, "four folders of as many files");
    Tree after;
    PlanFolders(4, 60, static_cast<int>(kFiles / 4 - 60), &after);
    std::vector<std::string> paths;
    for (const NewFile& file : files_) paths.push_back(file.path);
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return Tarnwick::String::CompareI(a.c_str(), b.c_str()) < 0;
    });
    ASSERT_EQ(paths.size(), kFiles);
    std::vector<std::string> working;
    for (const std::string& path : paths) working.push_back(manager_.GetWorkingPath(1, path));
    const size_t takenAt = kRun + 76;
    WriteFile(working[takenAt], "someone else's");

    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    EXPECT_TRUE(list_.empty());
    const std::string drawn = manager_.GetWorkingPath(1, paths[takenAt]);
    EXPECT_NE(drawn, working[takenAt]);
    std::string expected = "Tarnwick installer journal 1\n";
    for (size_t begin = 0; begin < paths.size(); begin += kRun) {
        const size_t end = std::min(paths.size(), begin + kRun);
        for (size_t i = begin; i < end; ++i) expected += "file\t" + working[i] + "\n";
        for (size_t i = begin; i < end; ++i) expected += i == takenAt ? "taken\n" : "made\n";
        if (takenAt >= begin && takenAt < end)
            expected += "file\t" + working[takenAt] + "\ntaken\nfile\t" + drawn + "\nmade\n";
    }
    EXPECT_EQ(temp_.Read("Game/" + std::string(CommitJournal::kName)), expected);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(temp_.Read(ToNative(i == takenAt ? drawn : working[i]).substr(temp_.Path().size() + 1)), "")
            << paths[i];
    EXPECT_EQ(temp_.Read(ToNative(working[takenAt]).substr(temp_.Path().size() + 1)), "someone else's");
}

// For every k, the k-th call on the journal during the commit fails. Until the removal list is
// whole on disk the commit fails and is undone: every move made is moved back, the model names the
// working objects where they stand again, so that undoing the install deletes them all, and the
// game is as it was. A failure after that (the journal's own deletion) leaves the install done.
TEST_F(JournalTest, AJournalThatCannotBeWrittenStopsTheCommitAndTheUndoFindsEverything)
{
    Fault onJournal;
    onJournal.operation = TarnwickTest::kAnyFileOperation;
    onJournal.pathPart = CommitJournal::kName;
    onJournal.matchHandles = true;
    uint32_t calls = 0;
    {
        Prepare();
        onJournal.nth = 0;
        ScopedFault counting(onJournal);
        ASSERT_TRUE(manager_.ResolveConflicts(list_));
        calls = counting.Calls();
    }
    ASSERT_GE(calls, 3u);
    uint32_t failed = 0;
    ScopedRetryClock clock(10000);
    for (uint32_t k = 1; k <= calls; ++k) {
        Restart();
        const Tree before = Prepare();
        std::vector<std::string> working;
        for (const NewFile& file : files_) working.push_back(manager_.GetWorkingPath(file.pass, file.path));
        onJournal.nth = k;
        bool committed;
        {
            ScopedFault fault(onJournal);
            committed = manager_.ResolveConflicts(list_);
            EXPECT_TRUE(fault.Fired()) << k;
        }
        if (committed) continue;
        failed += 1;
        ASSERT_EQ(list_.size(), 1u) << k;
        EXPECT_NE(list_[0].message.find("(ConflictManager::ResolveConflicts/journal)"), std::string::npos)
            << list_[0].message;
        for (size_t i = 0; i < files_.size(); ++i)
            EXPECT_EQ(manager_.GetWorkingPath(files_[i].pass, files_[i].path), working[i]) << k;
        manager_.UncreateAllObjects(list_);
        EXPECT_EQ(list_.size(), 1u) << k << ": " << list_.back().message;
        EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), before), "") << "k = " << k;
    }
    EXPECT_GE(failed, 2u);
}

// What a journal cut short by a power cut says, and what its recovery does: a list cut short was
// never acted on; a removal list without its end sends the install back.
TEST_F(JournalTest, ARecordCutShortCountsForNothing)
{
    temp_.Write("Game/a.txt", "old a");
    temp_.Write("Game/a.txt.1234abcd.temp", "new a");
    const std::string a = G("a.txt"), working = G("a.txt.1234abcd.temp"), trash = G("a.txt.Trash");
    const std::string head = "Tarnwick installer journal 1\nfile\t" + working + "\nmade\n";
    const std::string moves = "commit\t2\nmove\t" + a + "\t" + trash + "\nmove\t" + working + "\t" + a + "\nplanned\n";
    struct Case {
        const char* name;
        std::string text;
        bool movedBefore;  // the two moves were made before the kill
        const char* aAfter;
        bool workingAfter;
    } cases[] = {
        {"creation only", head, false, "old a", false},
        {"a move line cut", head + "commit\t2\nmove\t" + a + "\t" + trash + "\nmove\t" + working, false, "old a",
         false},
        {"moves planned, none made", head + moves, false, "old a", false},
        {"moves made, removal list cut", head + moves + "moved\t1\nremove\t" + trash + "\n", true, "old a", false},
        {"removal list whole", head + moves + "moved\t1\nremove\t" + trash + "\nend\n", true, "new a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickTest::RemoveTree(temp_.Join("Game"));
        temp_.Write("Game/a.txt", c.movedBefore ? "new a" : "old a");
        if (c.movedBefore)
            temp_.Write("Game/a.txt.Trash", "old a");
        else
            temp_.Write("Game/a.txt.1234abcd.temp", "new a");
        temp_.Write("Game/" + std::string(CommitJournal::kName), c.text);
        const CommitJournal::Recovery recovery = CommitJournal::Recover(journal_);
        EXPECT_TRUE(recovery.found);
        EXPECT_TRUE(recovery.complete);
        EXPECT_EQ(TreeDifference(ReadTree(temp_.Join("Game")), {{"a.txt", std::string("file:") + c.aAfter}}), "");
    }
    // A working file the kill left without its record of being made is removed only while it is
    // empty, as it was made: one that holds something is not the install's.
    for (const char* bytes : {"", "someone else's"}) {
        TarnwickTest::RemoveTree(temp_.Join("Game"));
        temp_.Write("Game/a.txt.1234abcd.temp", bytes);
        temp_.Write("Game/" + std::string(CommitJournal::kName),
                    "Tarnwick installer journal 1\nfile\t" + working + "\n");
        EXPECT_TRUE(CommitJournal::Recover(journal_).complete);
        EXPECT_EQ(temp_.Has("Game/a.txt.1234abcd.temp"), *bytes != '\0') << bytes;
    }

    // The records of a run of working files come before their outcomes, in the same order: the one
    // found taken is not the install's and stays.
    TarnwickTest::RemoveTree(temp_.Join("Game"));
    temp_.Write("Game/a.txt.1234abcd.temp", "new a");
    temp_.Write("Game/b.txt.1234abcd.temp", "someone else's");
    temp_.Write("Game/" + std::string(CommitJournal::kName), "Tarnwick installer journal 1\nfile\t" + working +
                                                                 "\nfile\t" + G("b.txt.1234abcd.temp") +
                                                                 "\nmade\ntaken\n");
    EXPECT_TRUE(CommitJournal::Recover(journal_).complete);
    EXPECT_EQ(TreeDifference(ReadTree(temp_.Join("Game")), {{"b.txt.1234abcd.temp", "file:someone else's"}}), "");

    // Something that is not a journal is left alone, and said so.
    temp_.Write("Game/" + std::string(CommitJournal::kName), "garbage");
    const CommitJournal::Recovery unreadable = CommitJournal::Recover(journal_);
    EXPECT_FALSE(unreadable.complete);
    ASSERT_EQ(unreadable.failures.size(), 1u);
    EXPECT_TRUE(temp_.Has("Game/" + std::string(CommitJournal::kName)));
}

// The journal's records are lines of fields: names holding the characters that end a field or a
// line, or the escape character itself, come back from it whole, in both directions of recovery.
TEST_F(JournalTest, NamesWithTheJournalsOwnSeparatorsComeBackWhole)
{
    for (const char* own : {"100%.txt", "tab\there.txt", "line\nbreak.txt", "cr\rhere%0A.txt"}) {
        for (const bool forward : {false, true}) {
            SCOPED_TRACE(std::string(own) + (forward ? " forward" : " back"));
            TarnwickTest::RemoveTree(temp_.Join("Game"));
            const std::string name = own, working = name + ".1234abcd.temp", trash = name + ".Trash";
            // Both moves made: the new file in place, the old one aside.
            temp_.Write("Game/" + name, "new");
            temp_.Write("Game/" + trash, "old");
            CommitJournal::Writer writer;
            ASSERT_TRUE(writer.Begin(journal_));
            writer.AddCreating(G(working), false);
            writer.AddOutcome(true);
            ASSERT_TRUE(writer.Sync());
            ASSERT_TRUE(writer.BeginMoves(2));
            ASSERT_TRUE(writer.AddMove(G(name), G(trash)));
            ASSERT_TRUE(writer.AddMove(G(working), G(name)));
            ASSERT_TRUE(writer.EndMoves());
            if (forward) {
                ASSERT_TRUE(writer.BeginRemovals(1));
                ASSERT_TRUE(writer.AddRemoval(G(trash)));
                ASSERT_TRUE(writer.EndRemovals());
            }
            writer.Close();
            const CommitJournal::Recovery recovery = CommitJournal::Recover(journal_);
            EXPECT_TRUE(recovery.complete);
            EXPECT_EQ(recovery.forward, forward);
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Join("Game")), {{name, forward ? "file:new" : "file:old"}}), "");
        }
    }
}

// The order in which the commit's data reach the disk: the journal's move list before the first
// move, every new file's data before it moves into place (by one sync of the file system that holds
// them, not by a sync of each file), each changed folder after its moves, and the removal list
// before the first removal.
TEST_F(JournalTest, EveryFileIsOnDiskBeforeItMovesAndEveryFolderAfter)
{
    struct Operation {
        uint32_t code;
        std::string path;  // native form; the handle's for a flush of a file
        std::string second;
        std::vector<std::string> fileSystems;  // the folders of a flush of whole file systems
    };
    static std::vector<Operation>* recorded = nullptr;
    // The commit asks some questions on other threads while it waits for its sync.
    static std::mutex recording;
    static const Filestack::Layer table = [] {
        Filestack::Layer layer{};
        layer.id = &table;
        for (auto& slot : layer.slots)
            slot = [](Filestack::Layer* self, Filestack::Request* request) {
                std::unique_lock<std::mutex> hold(recording);
                if (recorded) {
                    const char* path = request->path ? request->path : request->handle ? request->handle->name : "";
                    recorded->push_back({request->operation,
                                         ToNative(path ? path : ""),
                                         ToNative(request->secondPath ? request->secondPath : ""),
                                         {}});
                    if (request->operation == Filestack::kFlush && (request->mode & Filestack::kFlushFileSystems)) {
                        const char* const* paths = static_cast<const char* const*>(request->context);
                        for (uint32_t i = 0; i < request->count; ++i)
                            recorded->back().fileSystems.push_back(ToNative(paths[i]));
                    }
                }
                hold.unlock();
                return TarnwickTest::PassBelow(self, &table, request);
            };
        return layer;
    }();
    static bool pushed = false;
    if (!pushed) Filestack::Push(&table);
    pushed = true;

    Prepare();
    std::vector<Operation> operations;
    recorded = &operations;
    const bool committed = manager_.ResolveConflicts(list_);
    recorded = nullptr;
    ASSERT_TRUE(committed);

    const std::string journal = ToNative(journal_);
    const auto folderOf = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
    const auto indexOf = [&](uint32_t code, const std::string& path, size_t from) {
        for (size_t i = from; i < operations.size(); ++i)
            if (operations[i].code == code && operations[i].path == path) return static_cast<long>(i);
        return -1L;
    };
    long firstMove = -1, lastMove = -1, firstDelete = -1;
    for (size_t i = 0; i < operations.size(); ++i) {
        if (operations[i].code == Filestack::kMove) {
            if (firstMove < 0) firstMove = static_cast<long>(i);
            lastMove = static_cast<long>(i);
        }
        if (operations[i].code == Filestack::kDelete && firstDelete < 0 && operations[i].path != journal)
            firstDelete = static_cast<long>(i);
    }
    ASSERT_GE(firstMove, 0);
    // The move list is flushed before the first move; the removal list after the last and before
    // the first removal.
    const long listFlushed = indexOf(Filestack::kFlush, journal, 0);
    EXPECT_TRUE(listFlushed >= 0 && listFlushed < firstMove) << listFlushed;
    long removalsFlushed = -1;
    for (size_t i = static_cast<size_t>(lastMove); i < operations.size() && removalsFlushed < 0; ++i)
        if (operations[i].code == Filestack::kFlush && operations[i].path == journal)
            removalsFlushed = static_cast<long>(i);
    EXPECT_TRUE(removalsFlushed > lastMove && (firstDelete < 0 || removalsFlushed < firstDelete)) << removalsFlushed;

    // Before the moves the disk is asked for the journal's syncs and one sync of file systems, however
    // many files move into place.
    long fileSystemsFlushed = -1;
    int flushesBeforeMoves = 0;
    for (long i = 0; i < firstMove; ++i) {
        if (operations[i].code != Filestack::kFlush) continue;
        ++flushesBeforeMoves;
        if (!operations[i].fileSystems.empty()) fileSystemsFlushed = i;
    }
    EXPECT_TRUE(fileSystemsFlushed >= 0 && fileSystemsFlushed < listFlushed) << fileSystemsFlushed;
    EXPECT_LE(flushesBeforeMoves, 3);
    const std::vector<std::string> none;
    const std::vector<std::string>& synced =
        fileSystemsFlushed >= 0 ? operations[fileSystemsFlushed].fileSystems : none;

    int newFiles = 0;
    for (size_t i = 0; i < operations.size(); ++i) {
        const Operation& move = operations[i];
        if (move.code != Filestack::kMove) continue;
        // A working object moving into place had its file system synced before the journal allowed
        // moves: its folder is among those named.
        if (IsNameBeside(move.path.substr(move.path.rfind('/') + 1), move.second.substr(move.second.rfind('/') + 1),
                         "temp")) {
            ++newFiles;
            EXPECT_NE(std::find(synced.begin(), synced.end(), folderOf(move.path)), synced.end()) << move.path;
        }
        // The folders of both names are flushed after the last move.
        for (const std::string& name : {move.path, move.second}) {
            const long synced = indexOf(Filestack::kFlush, folderOf(name), static_cast<size_t>(lastMove));
            EXPECT_GT(synced, lastMove) << folderOf(name);
        }
    }
    EXPECT_GT(newFiles, 10);
    // The journal went last, and its folder was synced after.
    const long gone = indexOf(Filestack::kDelete, journal, 0);
    EXPECT_GT(gone, firstDelete);
    EXPECT_GT(indexOf(Filestack::kFlush, folderOf(journal), static_cast<size_t>(gone)), gone);
}

// A sync of the file systems that fails says nothing of whose data did not reach the disk: each new
// file is then synced on its own, the commit goes on when all of them are on the disk and fails,
// naming the file and before anything moves, when one is not.
TEST_F(JournalTest, AFailedSyncOfTheFileSystemIsCheckedFileByFile)
{
    for (const bool fileFails : {false, true}) {
        Restart();
        const Tree before = Prepare();
        Fault fileSystem;
        fileSystem.operation = Filestack::kFlush;
        fileSystem.nth = 1;
        fileSystem.error = Tarnwick::File::kErrorPosixBase + EIO;
        ScopedFault failingFileSystem(fileSystem);
        Fault file;
        file.operation = Filestack::kFlush;
        file.nth = fileFails ? 1 : 0;
        file.pathPart = "y.mod.";
        file.matchHandles = true;
        ScopedFault failingFile(file);
        const bool committed = manager_.ResolveConflicts(list_);
        EXPECT_TRUE(failingFileSystem.Fired());
        EXPECT_EQ(failingFile.Calls(), 1u) << fileFails;
        if (!fileFails) {
            EXPECT_TRUE(committed);
            EXPECT_TRUE(list_.empty()) << list_.front().message;
            EXPECT_EQ(TreeDifference(ReadTree(temp_.Path()), ExpectedAfter(before)), "");
            continue;
        }
        EXPECT_FALSE(committed);
        ASSERT_EQ(list_.size(), 1u);
        EXPECT_NE(list_[0].message.find("y.mod."), std::string::npos) << list_[0].message;
        EXPECT_NE(list_[0].message.find("(ConflictManager::ResolveConflicts/sync)"), std::string::npos)
            << list_[0].message;
        Tree now = ReadTree(temp_.Path());
        EXPECT_EQ(now.count("Game/Mods/y.mod"), 0u);
        EXPECT_EQ(now["Game/Data/base.keg"], "file:old base");
    }
}
