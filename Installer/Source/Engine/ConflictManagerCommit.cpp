// Carrying the plan out: creating the working objects, the commit with its rollback, the removal of
// old content, the undoing of a failed install, the reports, and the retrying delete and move.
#include "Installer/Source/Engine/ConflictManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/System/Debug/Debug.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

using namespace Tarnwick;

namespace {

// ---- The retrying helpers

constexpr uint32_t kMostAttempts = 50;
constexpr uint32_t kShortestLimit = 5000;
constexpr uint32_t kLongestLimit = 300000;

uint32_t SystemMilliseconds() { return Time::GetMilliseconds(); }

void SystemSleep(uint32_t milliseconds) { System::Sleep(milliseconds); }

RetryClock gClock = {SystemMilliseconds, SystemSleep};

// 0 until the first call of the run fixes it; a limit is never below 5000.
std::atomic<uint32_t> gDeleteLimit{0};
std::atomic<uint32_t> gMoveLimit{0};

uint32_t FixLimit(std::atomic<uint32_t>& limit)
{
    uint32_t value = limit.load();
    if (value != 0) return value;
    // 60 ms per million bytes written: the more the install wrote, the longer a slow disk may need.
    const double milliseconds = static_cast<double>(GetInstallerState().bytesWritten) * 6e-5;
    const uint32_t fixed = milliseconds >= kLongestLimit    ? kLongestLimit
                           : milliseconds <= kShortestLimit ? kShortestLimit
                                                            : static_cast<uint32_t>(milliseconds);
    limit.compare_exchange_strong(value, fixed);
    return limit.load();
}

// Runs attempt until it succeeds, 50 attempts were made or the limit has passed; every failure is a
// line of the install log. retryLine and failLine take the attempt count and the elapsed time after
// the texts given in texts. With firstFailed the first attempt has been made already, and failed.
template <typename Attempt>
bool Retry(std::atomic<uint32_t>& limitStore, Attempt attempt, const char* retryFormat, const char* failFormat,
           const std::string& first, const std::string* second, bool firstFailed = false)
{
    const uint32_t limit = FixLimit(limitStore);
    const uint32_t start = gClock.milliseconds();
    for (uint32_t n = 1;; ++n) {
        if (!(n == 1 && firstFailed) && attempt()) return true;
        const uint32_t elapsed = gClock.milliseconds() - start;
        const bool last = n == kMostAttempts || elapsed > limit;
        const char* format = last ? failFormat : retryFormat;
        GetInstallLog().AddLine(
            second ? PlainFormat(format, first, *second, static_cast<int>(n), static_cast<int>(elapsed))
                   : PlainFormat(format, first, static_cast<int>(n), static_cast<int>(elapsed)));
        if (last) return false;
        gClock.sleep(100 * n);
    }
}

std::string Native(const std::string& path) { return ToNativePath(path); }

}  // namespace

namespace ConflictDisk {

void ResetRetryLimits()
{
    gDeleteLimit.store(0);
    gMoveLimit.store(0);
}

}  // namespace ConflictDisk

void SetRetryClock(const RetryClock& clock)
{
    gClock.milliseconds = clock.milliseconds ? clock.milliseconds : SystemMilliseconds;
    gClock.sleep = clock.sleep ? clock.sleep : SystemSleep;
}

namespace {

// One attempt at deleting what stands at the path, of the type found there.
bool DeleteOnce(const std::string& path, uint32_t type)
{
    // A link is deleted as a link; only a real folder is removed as one.
    return type == File::kPathDirectory ? File::RemoveDirectory(path.c_str()) : File::Delete(path.c_str());
}

bool RetryDelete(const std::string& path, uint32_t type, bool firstFailed)
{
    return Retry(
        gDeleteLimit, [&] { return DeleteOnce(path, type); },
        "Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", "Failed to delete %s.  (%d attempt(s) in %dms)",
        path, nullptr, firstFailed);
}

}  // namespace

bool DeleteWithRetry(const std::string& path)
{
    if (path.empty()) return false;
    const uint32_t type = ConflictDisk::PathTypeItself(path);
    if (type == File::kPathNone) return false;
    return RetryDelete(path, type, false);
}

namespace {

// One attempt at a move, or with exchange at trading the two names.
bool MoveOnce(const std::string& from, const std::string& to, bool exchange)
{
    return exchange ? File::Exchange(from.c_str(), to.c_str()) : File::Move(from.c_str(), to.c_str());
}

// MoveWithRetry once its first attempt has failed.
bool RetryMove(const std::string& from, const std::string& to, bool exchange = false)
{
    if (ConflictDisk::PathTypeItself(from) == File::kPathNone) return false;
    return Retry(
        gMoveLimit, [&] { return MoveOnce(from, to, exchange); },
        "Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)",
        "Failed to move %s to %s.  (%d attempt(s) in %dms)", from, &to, true);
}

// MoveWithRetry, or with exchange the same for trading the two names.
bool MoveOrExchangeWithRetry(const std::string& from, const std::string& to, bool exchange)
{
    if (from.empty() || to.empty()) return false;
    // Nearly every move succeeds at once: only a failed one asks whether anything stands at from.
    FixLimit(gMoveLimit);
    return MoveOnce(from, to, exchange) || RetryMove(from, to, exchange);
}

}  // namespace

bool MoveWithRetry(const std::string& from, const std::string& to) { return MoveOrExchangeWithRetry(from, to, false); }

// ---- Creating and uncreating

bool ConflictManager::ClaimAndCreate(KnownObject* object, uint32_t pass, bool folder)
{
    PassEntry& entry = object->entries[pass];
    for (int draw = 0;; ++draw) {
        const std::string working = WorkingPath(object, pass);
        // Written ahead: a kill between the making and its record must not leave it unnamed.
        if (journal_.IsOpen() && (journal_.AddCreating(working, folder), !journal_.Write())) {
            journalFailed_ = true;
            return false;
        }
        bool made;
        if (folder) {
            const bool free = ConflictDisk::PathTypeItself(working) == File::kPathNone;
            made = free && File::CreateDirectory(working.c_str(), 0);
            // What stands there is the cause, not whatever call failed last.
            if (!free) File::SetLastError(File::kErrorPosixBase + EEXIST);
        } else {
            File::Handle* handle = nullptr;
            made = File::Open(working.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExclusive, &handle);
            if (made) File::Close(handle);
        }
        if (journal_.IsOpen() && (journal_.AddOutcome(made), !journal_.Write())) {
            journalFailed_ = true;
            if (made) folder ? File::RemoveDirectory(working.c_str()) : File::Delete(working.c_str());
            return false;
        }
        if (made) return true;
        // Something else stands there now. An object planned under its own name cannot go elsewhere;
        // a temporary name is only a place beside it, and another one will do.
        const bool temporary = !String::EqualI(entry.name.c_str(), object->entries[0].name.c_str());
        if (!temporary || draw >= 16 || ConflictDisk::PathTypeItself(working) == File::kPathNone) return false;
        std::string name;
        bool used;
        do {
            name = PlainFormat("%s.%08x.temp", object->entries[0].name.str(), InstallerRandom());
            used = false;
            for (const PassEntry& other : object->entries)
                used = used || String::EqualI(other.name.c_str(), name.c_str());
        } while (used);
        entry.name = name;
    }
}

bool ConflictManager::CreateObjects(uint32_t pass, MessageList& list)
{
    if (pass == 0) return true;
    const auto journalError = [&] {
        list.push_back(OpResult(kResultError, WithFileCause(LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                                            "(ConflictManager::CreateObjects/journal)",
                                                                            Native(journal_.Path())))));
        return false;
    };
    // One object on its own, a working name taken drawn anew; false when its failure stops the
    // creation.
    const auto createAlone = [&](KnownObject& object, bool file) {
        journalFailed_ = false;
        if (ClaimAndCreate(&object, pass, !file)) {
            object.entries[pass].created = 1;
            return true;
        }
        if (journalFailed_) return journalError();
        const std::string working = Native(WorkingPath(&object, pass));
        OpResult failure(
            kResultError,
            file ? WithFileCause(LocalizedFormat("{CouldntCreateFile%s} {ContactTechSupport} "
                                                 "(ConflictManager::CreateObjects)",
                                                 working))
                 : WithFileCause(LocalizedFormat("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)", working)));
        if (object.optional) failure.code = kResultWarning;
        list.push_back(failure);
        return failure.code < kResultError;
    };
    // Files are made in runs, the journal's records of a run written in one piece before any of
    // them is made and their outcomes in one after; a file that could not be made is tried again
    // on its own. A run is long enough to span many folders, which its threads share out: at 100
    // files a folder, a run of a thousand kept eight threads on ten folders, the last two alone.
    std::vector<KnownObject*> run;
    std::vector<uint8_t> made;
    // The run's folders (by the object that holds them), each a chain of its files in the run's order.
    std::unordered_map<const KnownObject*, size_t> folderOf;
    std::vector<size_t> firstOf, next;
    const auto createRun = [&] {
        if (run.empty()) return true;
        if (journal_.IsOpen()) {
            for (KnownObject* object : run) journal_.AddCreating(WorkingPath(object, pass), false);
            if (!journal_.Write()) return journalError();
        }
        made.assign(run.size(), 0);
        // A folder's files one after another, different folders' on several threads: a creation
        // waits for its folder, and each folder is its own.
        folderOf.clear();
        firstOf.clear();
        next.assign(run.size(), SIZE_MAX);
        for (size_t i = run.size(); i-- > 0;) {
            const auto known = folderOf.emplace(run[i]->parent, firstOf.size());
            if (known.second) {
                firstOf.push_back(i);
            } else {
                next[i] = firstOf[known.first->second];
                firstOf[known.first->second] = i;
            }
        }
        constexpr size_t kMostCreationThreads = 8;
        ConflictDisk::RunOnThreads(firstOf.size(), std::min(kMostCreationThreads, firstOf.size()), [&](size_t folder) {
            for (size_t i = firstOf[folder]; i != SIZE_MAX; i = next[i]) {
                File::Handle* handle = nullptr;
                made[i] = File::Open(WorkingPath(run[i], pass).c_str(),
                                     File::kOpenRead | File::kOpenWrite | File::kOpenExclusive, &handle);
                if (made[i]) File::Close(handle);
            }
        });
        if (journal_.IsOpen()) {
            for (uint8_t one : made) journal_.AddOutcome(one != 0);
            if (!journal_.Write()) {
                for (size_t i = 0; i < run.size(); ++i)
                    if (made[i]) File::Delete(WorkingPath(run[i], pass).c_str());
                return journalError();
            }
        }
        for (size_t i = 0; i < run.size(); ++i)
            if (made[i]) run[i]->entries[pass].created = 1;
        for (size_t i = 0; i < run.size(); ++i)
            if (!made[i] && !createAlone(*run[i], true)) return false;
        run.clear();
        return true;
    };
    for (auto& item : objects_) {
        KnownObject& object = item.second;
        if (object.entries.size() <= pass || object.entries[pass].created) continue;
        const uint32_t state = object.entries[pass].state;
        if (IsStateIn(state, kNewFileInPass)) {
            run.push_back(&object);
            if (run.size() == kCreationRun && !createRun()) return false;
        } else if (IsStateIn(state, kNewFolderInPass)) {
            // A folder is made after the files before it and before its contents.
            if (!createRun() || !createAlone(object, false)) return false;
        }
    }
    return createRun();
}

bool ConflictManager::BeginJournal(MessageList& list)
{
    if (journal_.IsOpen()) return true;
    std::string folder = StripTrailingSeparators(GetInstallerState().installFolder);
    if (folder.empty()) return true;
    while (File::Exists(folder.c_str()) != File::kPathDirectory) {
        const std::string parent = StripTrailingSeparators(FolderOfPath(folder));
        if (parent.empty() || parent == folder) return true;
        folder = parent;
    }
    const std::string path = CommitJournal::PathFor(folder);
    if (ConflictDisk::PathTypeItself(path) != File::kPathNone) {
        list.push_back(OpResult(kResultError,
                                PlainFormat("An earlier installation into \"%s\" was interrupted and has been neither "
                                            "finished nor undone. Start the updater again to put it right. "
                                            "(ConflictManager::CreateAllObjects)",
                                            Native(folder))));
        return false;
    }
    if (journal_.Begin(path)) return true;
    list.push_back(OpResult(kResultError, WithFileCause(LocalizedFormat("{CouldntCreateFile%s} {ContactTechSupport} "
                                                                        "(ConflictManager::CreateAllObjects)",
                                                                        Native(path)))));
    return false;
}

void ConflictManager::RemoveJournal(MessageList& list)
{
    const std::string path = journal_.Path();
    if (journal_.Remove() || ConflictDisk::PathTypeItself(path) == File::kPathNone || DeleteWithRetry(path)) return;
    // The install is whole; the next start finds nothing left to do but this.
    list.push_back(OpResult(
        kResultWarning,
        WithFileCause(LocalizedFormat("{ErrorDeletingFile%s} (ConflictManager::RemoveJournal)", Native(path)))));
}

bool ConflictManager::CreateAllObjects(MessageList& list)
{
    if (!BeginJournal(list)) return false;
    const uint32_t count = GetPassCount();
    for (uint32_t pass = 0; pass <= count; ++pass) {
        if (!CreateObjects(pass, list)) return false;
    }
    if (journal_.IsOpen() && !journal_.Sync()) {
        list.push_back(OpResult(kResultError, WithFileCause(LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                                            "(ConflictManager::CreateAllObjects)",
                                                                            Native(journal_.Path())))));
        return false;
    }
    return true;
}

void ConflictManager::UncreateObjects(uint32_t pass, MessageList& list)
{
    // After the commit the created objects are the installed ones, and what they replaced is gone:
    // deleting them would leave neither.
    if (pass == 0 || committed_) return;
    for (auto item = objects_.rbegin(); item != objects_.rend(); ++item) {
        KnownObject& object = item->second;
        if (object.entries.size() <= pass || !object.entries[pass].created) continue;
        const uint32_t state = object.entries[pass].state;
        const std::string working = WorkingPath(&object, pass);
        if (IsStateIn(state, kNewFileInPass) && !File::Delete(working.c_str())) {
            list.push_back(OpResult(kResultWarning, WithFileCause(LocalizedFormat("{ErrorDeletingFile%s} "
                                                                                  "(ConflictManager::UncreateObjects)",
                                                                                  Native(working)))));
        } else if (IsStateIn(state, kNewFolderInPass) && !File::RemoveDirectory(working.c_str())) {
            list.push_back(OpResult(kResultWarning, WithFileCause(LocalizedFormat("{ErrorDeletingFolder%s} "
                                                                                  "(ConflictManager::UncreateObjects)",
                                                                                  Native(working)))));
        }
        object.entries[pass].created = 0;
    }
}

void ConflictManager::UncreateAllObjects(MessageList& list)
{
    if (committed_) return;
    const size_t before = list.size();
    for (uint32_t pass = GetPassCount() + 1; pass-- > 0;) UncreateObjects(pass, list);
    // What could not be deleted stays named in the journal, for the next start to put right.
    if (list.size() == before)
        RemoveJournal(list);
    else
        journal_.Close();
}

// ---- The commit

namespace {

// Forces a working file's data, or a working folder's entries, to the disk.
bool SyncWorking(const std::string& path)
{
    if (ConflictDisk::PathTypeItself(path) == File::kPathDirectory) return File::SyncFolder(path.c_str());
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenExisting, &handle)) return false;
    const bool synced = File::Flush(handle);
    File::Close(handle);
    return synced;
}

// The folder part of a path, without its trailing separator (a root keeps it).
std::string FolderPart(const std::string& path)
{
    const std::string folder = FolderOfPath(path);
    const std::string stripped = StripTrailingSeparators(folder);
    return stripped.empty() ? folder : stripped;
}

struct LessI {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return String::CompareI(a.c_str(), b.c_str()) < 0;
    }
};

// The folders of the paths added, each once, synced in the order first met. Only the folders are
// kept: there are far fewer of them than paths.
class FolderSyncs {
public:
    void Add(const std::string& path)
    {
        std::string folder = FolderPart(path);
        // Paths come mostly folder by folder: the folder just added needs no search.
        if (!order_.empty() && folder == order_.back()) return;
        if (seen_.insert(folder).second) order_.push_back(std::move(folder));
    }
    // Each sync waits for the disk: many folders are synced on several threads.
    void SyncAll() const
    {
        constexpr size_t kFoldersPerThread = 8;
        constexpr size_t kMostThreads = 16;
        ConflictDisk::RunOnThreads(order_.size(), std::min(kMostThreads, order_.size() / kFoldersPerThread),
                                   [this](size_t i) { File::SyncFolder(order_[i].c_str()); });
    }
    // Syncs the file systems that hold the folders, each once (an object added is never a mount of
    // its own, so its folder stands for it).
    bool SyncFileSystems() const
    {
        std::vector<const char*> paths;
        for (const std::string& folder : order_) paths.push_back(folder.c_str());
        return File::SyncFileSystems(paths.data(), static_cast<uint32_t>(paths.size()));
    }

private:
    std::set<std::string, LessI> seen_;
    std::vector<std::string> order_;
};

// How the occupant of a final path is named aside.
// How the occupant of a final path goes aside: under "<name>.Trash", under "<name>.<tag>.Trash", or
// by trading names with the working file that replaces it, which then holds it until its removal.
enum TrashForm : uint8_t { kNoOccupant, kPlainTrash, kTaggedTrash, kExchange };

std::string TrashPath(const std::string& final, uint8_t form, uint32_t tag)
{
    return form == kPlainTrash ? final + ".Trash" : final + PlainFormat(".%08x.", tag) + "Trash";
}

// The random part of a working name of the form the plan gives a new object beside its place,
// "<name>.%08x.temp"; false for a name of any other form.
bool WorkingTag(const std::string& working, const std::string& name, uint32_t* tag)
{
    if (working.size() != name.size() + 14 || working.compare(0, name.size(), name) != 0 ||
        working[name.size()] != '.' || working.compare(name.size() + 9, 5, ".temp") != 0)
        return false;
    // Eight digits as "%08x" writes them: lower-case hexadecimal.
    uint32_t value = 0;
    for (size_t i = name.size() + 1; i < name.size() + 9; ++i) {
        const char c = working[i];
        if (c >= '0' && c <= '9')
            value = value << 4 | uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value << 4 | uint32_t(c - 'a' + 10);
        else
            return false;
    }
    *tag = value;
    return true;
}

}  // namespace

template <typename Visit>
void ConflictManager::VisitRemovals(uint32_t pass, Visit visit)
{
    if (pass == 0) return;
    constexpr uint32_t kRemovesFile =
        (1u << fileWillBeRemoved) | (1u << fileWillBeReplacedByFile) | (1u << fileWillBeReplacedByFolder);
    constexpr uint32_t kRemovesFolder = (1u << folderWillBeRemoved) | (1u << folderWillBeReplacedByFile);
    for (auto item = objects_.rbegin(); item != objects_.rend(); ++item) {
        KnownObject& object = item->second;
        if (object.entries.size() <= pass || object.entries[pass].removed) continue;
        const uint32_t state = object.entries[pass].state;
        const bool file = IsStateIn(state, kRemovesFile);
        if (!file && !IsStateIn(state, kRemovesFolder)) continue;
        visit(object, pass, file);
    }
}

bool ConflictManager::ResolveConflicts(MessageList& list)
{
    // One object that moves into place. Its paths are not kept: they follow from the model, whose
    // names stay as they are until every move has been made, so that the commit's list costs a few
    // words an object however long its paths are. Each placement is one move (working to final)
    // or, with an occupant, two (final to trash, then working to final). A file that replaces a
    // file (links count as files) under the same name as written, where the file system can, trades
    // names with it instead: one step, after which the working name holds the occupant.
    struct Placement {
        KnownObject* object;
        const char* key;      // the object's path, whose last component is its final name
        uint32_t pass;        // the entry whose working object moves
        uint32_t tag;         // the random part of a kTaggedTrash name
        uint8_t trash;        // TrashForm
        uint8_t alone;        // a folder moves, or goes aside: paths below it change
        uint8_t made;         // the moves of the placement made so far
        uint8_t failedOnce;   // the move after those failed its first attempt (on a thread)
        uint32_t workingTag;  // after the moves: the random part of the working name "<name>.%08x.temp"
        uint64_t identity;    // kExchange: the occupant's serial number, by which a recovery knows the trade
        // After the moves: the entries renamed to the trash name and to the final name (entries
        // 0 to 63 whose old name was the final name, or a working name of that form, exactly; the
        // rest are kept aside).
        uint64_t toTrash;
        uint64_t toFinal;
    };
    struct Move {
        std::string from;
        std::string to;
        const char* step;  // names the move in a failure
        bool exchange;     // the two trade names
    };
    // The folder part of a placement's paths (with its separator) follows from the object's parent
    // and the pass alone, and the model's names stay as they are until every move is made: it is
    // built once for a row of placements in one folder.
    struct FolderOf {
        const KnownObject* parent = nullptr;
        uint32_t pass = 0;
        std::string path;
    };
    const auto folderOf = [this](const KnownObject* object, uint32_t pass, FolderOf* last) -> const std::string& {
        if (object->parent == nullptr || object->parent != last->parent || pass != last->pass) {
            last->path = FolderOfPath(WorkingPath(object, pass));
            last->parent = object->parent;
            last->pass = pass;
        }
        return last->path;
    };
    const auto workingOf = [&folderOf](const KnownObject* object, uint32_t pass, FolderOf* last) {
        std::string working = folderOf(object, pass, last);
        object->entries[pass].name.AppendTo(&working);
        return working;
    };
    // The moves of a placement, in order; the paths as the model names them now.
    const auto movesOf = [&folderOf, &workingOf](const Placement& placement, Move moves[2], FolderOf* last) -> int {
        const std::string working = workingOf(placement.object, placement.pass, last);
        const std::string final = folderOf(placement.object, placement.pass, last) + NameOf(placement.key);
        if (placement.trash == kNoOccupant || placement.trash == kExchange) {
            moves[0] = {working, final,
                        placement.trash == kExchange ? "(ConflictManager::ResolveConflicts/2)"
                                                     : "(ConflictManager::ResolveConflicts/1)",
                        placement.trash == kExchange};
            return 1;
        }
        moves[0] = {final, TrashPath(final, placement.trash, placement.tag), "(ConflictManager::ResolveConflicts/3)",
                    false};
        moves[1] = {working, final, "(ConflictManager::ResolveConflicts/2)", false};
        return 2;
    };
    const auto moveCountOf = [](const Placement& placement) {
        return placement.trash == kNoOccupant || placement.trash == kExchange ? 1 : 2;
    };

    // The whole list of moves is made first, so that it can stand in the journal before anything
    // moves.
    std::vector<Placement> placements;
    size_t moveCount = 0;
    std::vector<std::string> taggedTrashes;  // the trash names drawn at random (rare)
    OpResult running;

    // Contents first: a folder's part of its contents' paths is its working path until it moves.
    FolderOf last;
    for (auto item = objects_.rbegin(); item != objects_.rend(); ++item) {
        KnownObject& object = item->second;
        int pass = -1;
        for (size_t i = 0; i < object.entries.size(); ++i) {
            if (object.entries[i].created)
                pass = static_cast<int>(i);
            else if (object.entries[i].removed)
                pass = -1;
        }
        if (pass < 0) continue;
        const std::string working = workingOf(&object, static_cast<uint32_t>(pass), &last);
        const std::string final =
            folderOf(&object, static_cast<uint32_t>(pass), &last) + NameOf(item->first.GetString());
        if (String::EqualI(working.c_str(), final.c_str())) continue;
        Placement placement{
            &object, item->first.GetString(), static_cast<uint32_t>(pass), 0, kNoOccupant, 0, 0, 0, 0, 0, 0, 0};
        placement.alone = !IsStateIn(object.entries[pass].state, kNewFileInPass);
        placements.push_back(placement);
    }
    const auto finalOf = [&folderOf](const Placement& placement, FolderOf* last) {
        return folderOf(placement.object, placement.pass, last) + NameOf(placement.key);
    };
    // Every new file's data reach the disk before the journal says that anything may move: one
    // sync of each file system that holds them. The sync waits for the disk while the final paths
    // are probed and the trash names drawn, which neither write nor need the data written.
    FolderSyncs newData;
    bool synced = true;
    std::unique_ptr<ConflictDisk::Background> sync;
    if (journal_.IsOpen()) {
        for (const Placement& placement : placements) newData.Add(workingOf(placement.object, placement.pass, &last));
        sync.reset(new ConflictDisk::Background([&newData, &synced] { synced = newData.SyncFileSystems(); }));
    }
    // What stands at each final path, and at its plain trash name where it goes aside under one:
    // asked on several threads, as nothing moves before all are known, a row of placements at a time.
    constexpr size_t kProbesPerThread = 64;
    constexpr size_t kMostProbeThreads = 8;
    constexpr size_t kProbeRow = 16;
    ConflictDisk::RunOnThreads(
        (placements.size() + kProbeRow - 1) / kProbeRow,
        std::min(kMostProbeThreads, placements.size() / kProbesPerThread), [&](size_t row) {
            FolderOf own;
            for (size_t i = row * kProbeRow; i < std::min(placements.size(), (row + 1) * kProbeRow); ++i) {
                Placement& placement = placements[i];
                const std::string final = finalOf(placement, &own);
                const ConflictDisk::Identified occupant = ConflictDisk::IdentifyItself(final);
                if (occupant.type == File::kPathNone) continue;
                if (occupant.type == File::kPathDirectory) placement.alone = 1;
                if (!placement.alone && occupant.asWritten && occupant.tradesNames) {
                    placement.trash = kExchange;
                    placement.identity = occupant.identity;
                    continue;
                }
                const bool plainTaken =
                    ConflictDisk::PathTypeItself(TrashPath(final, kPlainTrash, 0)) != File::kPathNone;
                placement.trash = plainTaken ? kTaggedTrash : kPlainTrash;
            }
        });
    for (Placement& placement : placements) {
        if (placement.trash == kNoOccupant || placement.trash == kExchange) {
            moveCount += 1;
            continue;
        }
        // The occupant goes aside under a name nothing uses, nor another move of this commit; the
        // move never replaces, so a name taken meanwhile makes the move fail rather than lose what
        // holds it. Two plain trash names never meet (their final paths differ); a random one may
        // meet another random one, or the plain trash name of the object named as it without
        // ".Trash", which is then taken as used whatever that object's plan.
        const std::string final = finalOf(placement, &last);
        const auto drawn = [&](const std::string& name) {
            for (const std::string& other : taggedTrashes)
                if (String::EqualI(other.c_str(), name.c_str())) return true;
            return false;
        };
        const auto taken = [&](const std::string& name, uint32_t tag) {
            return ConflictDisk::PathTypeItself(name) != File::kPathNone || drawn(name) ||
                   LookUp(placement.key + PlainFormat(".%08x", tag)) != nullptr;
        };
        if (placement.trash == kTaggedTrash || drawn(TrashPath(final, kPlainTrash, 0))) {
            placement.trash = kTaggedTrash;
            do {
                placement.tag = InstallerRandom();
            } while (taken(TrashPath(final, kTaggedTrash, placement.tag), placement.tag));
        }
        const std::string trash = TrashPath(final, placement.trash, placement.tag);
        if (trash.size() > kMaxPathLength) {
            running.Merge(OpResult(kResultError, LocalizedFormat("{PathTooLong}")));
            list.push_back(running);
            return false;
        }
        if (placement.trash == kTaggedTrash) taggedTrashes.push_back(trash);
        moveCount += 2;
    }

    Move moves[2];
    // Only when the sync reports a failure is each file synced on its own, to name the files that
    // did not reach the disk (the failure may have been another program's).
    if (journal_.IsOpen()) {
        sync->Wait();
        if (!synced) {
            for (const Placement& placement : placements) {
                const std::string working = WorkingPath(placement.object, placement.pass);
                if (!SyncWorking(working))
                    running.Merge(
                        OpResult(kResultError, WithFileCause(LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                                             "(ConflictManager::ResolveConflicts/sync)",
                                                                             Native(working)))));
            }
        }
        if (running.code < kResultError) {
            bool written = journal_.BeginMoves(moveCount);
            for (size_t i = 0; i < placements.size() && written; ++i) {
                const int count = movesOf(placements[i], moves, &last);
                for (int m = 0; m < count && written; ++m)
                    written = moves[m].exchange
                                  ? journal_.AddExchange(moves[m].from, moves[m].to, placements[i].identity)
                                  : journal_.AddMove(moves[m].from, moves[m].to);
            }
            if (!written || !journal_.EndMoves())
                running.Merge(
                    OpResult(kResultError, WithFileCause(LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                                         "(ConflictManager::ResolveConflicts/journal)",
                                                                         Native(journal_.Path())))));
        }
        if (running.code >= kResultError) {
            list.push_back(running);
            return false;
        }
    }

    // The moves. Those of one folder are made in the list's order, those of different folders on
    // several threads: a rename waits for its folder, and each folder is its own. An object whose
    // move changes the paths below it (a folder) is moved alone, after everything before it and
    // before everything after. A first attempt that failed on a thread is tried again on this one,
    // in the list's order, with the retries, log lines and message of a single thread.
    FixLimit(gMoveLimit);
    constexpr size_t kPlacementsPerThread = 8;
    constexpr size_t kMostMoveThreads = 8;
    bool failed = false;
    for (size_t begin = 0; begin < placements.size() && !failed;) {
        size_t end = begin;
        while (end < placements.size() && !placements[end].alone) ++end;
        if (end == begin) ++end;
        if ((end - begin) / kPlacementsPerThread >= 2) {
            // The folders of the run, each a chain of its placements in order. Equal folder paths
            // (ignoring case) are one folder, whichever objects name them.
            std::vector<uint32_t> next(end - begin, UINT32_MAX), heads, tails;
            std::map<std::string, uint32_t, LessI> folders;
            std::map<std::pair<const KnownObject*, uint32_t>, uint32_t> byParent;
            for (size_t i = begin; i < end; ++i) {
                const Placement& placement = placements[i];
                const auto parent = std::make_pair(placement.object->parent, placement.pass);
                auto known = byParent.find(parent);
                if (known == byParent.end()) {
                    const auto folder = folders.emplace(FolderPart(workingOf(placement.object, placement.pass, &last)),
                                                        static_cast<uint32_t>(heads.size()));
                    if (folder.second) {
                        heads.push_back(UINT32_MAX);
                        tails.push_back(UINT32_MAX);
                    }
                    known = byParent.emplace(parent, folder.first->second).first;
                }
                const uint32_t folder = known->second, at = static_cast<uint32_t>(i - begin);
                (heads[folder] == UINT32_MAX ? heads[folder] : next[tails[folder]]) = at;
                tails[folder] = at;
            }
            std::atomic<bool> stop{false};
            ConflictDisk::RunOnThreads(heads.size(), std::min(kMostMoveThreads, (end - begin) / kPlacementsPerThread),
                                       [&](size_t folder) {
                                           Move mine[2];
                                           FolderOf own;
                                           for (uint32_t at = heads[folder]; at != UINT32_MAX && !stop; at = next[at]) {
                                               Placement& placement = placements[begin + at];
                                               const int count = movesOf(placement, mine, &own);
                                               for (; placement.made < count; ++placement.made) {
                                                   const Move& move = mine[placement.made];
                                                   if (MoveOnce(move.from, move.to, move.exchange)) continue;
                                                   placement.failedOnce = 1;
                                                   stop = true;
                                                   return;
                                               }
                                           }
                                       });
        }
        for (size_t i = begin; i < end && !failed; ++i) {
            Placement& placement = placements[i];
            if (placement.made == moveCountOf(placement)) continue;
            const int count = movesOf(placement, moves, &last);
            for (; placement.made < count; ++placement.made) {
                const Move& move = moves[placement.made];
                const bool moved = placement.failedOnce ? RetryMove(move.from, move.to, move.exchange)
                                                        : MoveOrExchangeWithRetry(move.from, move.to, move.exchange);
                placement.failedOnce = 0;
                if (moved) continue;
                running.Merge(OpResult(kResultError, LocalizedFormat("{CouldntRename%sTo%s} {ContactTechSupport} ",
                                                                     Native(move.from), Native(move.to)) +
                                                         move.step));
                failed = true;
                break;
            }
        }
        begin = end;
    }
    // The folders of the moves made, as they were named when they moved.
    FolderSyncs touched;
    // The moves of a placement are all in the folder of its working path.
    for (const Placement& placement : placements)
        if (placement.made > 0) touched.Add(workingOf(placement.object, placement.pass, &last));

    if (running.code < kResultError) {
        touched.SyncAll();
        // The entries that named the occupant now name its trash name (after a trade the working
        // name), those of the new object its final name. What they named before is kept, for a
        // journal that cannot be written.
        struct Odd {
            size_t placement;
            size_t entry;
            std::string name;
        };
        std::vector<Odd> odd;
        for (size_t i = 0; i < placements.size(); ++i) {
            Placement& placement = placements[i];
            std::vector<PassEntry>& entries = placement.object->entries;
            const std::string working = entries[placement.pass].name;
            const std::string final = NameOf(placement.key);
            const bool tagged = WorkingTag(working, final, &placement.workingTag);
            const std::string trash = placement.trash == kNoOccupant ? std::string()
                                      : placement.trash == kExchange
                                          ? working
                                          : NameOf(TrashPath(final, placement.trash, placement.tag));
            for (size_t e = 0; e < entries.size(); ++e) {
                EntryName& name = entries[e].name;
                const bool toTrash = !trash.empty() && String::EqualI(name.c_str(), final.c_str());
                if (!toTrash && !String::EqualI(name.c_str(), working.c_str())) continue;
                if (e < 64 && (toTrash ? name == final : tagged && name == working))
                    (toTrash ? placement.toTrash : placement.toFinal) |= uint64_t(1) << e;
                else
                    odd.push_back({i, e, name});
                name = toTrash ? trash : final;
            }
        }
        // Nothing is removed before the journal holds the whole list of removals: from then on the
        // install goes forward, also after a kill.
        const uint32_t count = GetPassCount();
        bool written = true;
        if (journal_.IsOpen()) {
            size_t removals = 0;
            for (uint32_t pass = 0; pass <= count; ++pass)
                VisitRemovals(pass, [&removals](KnownObject&, uint32_t, bool) { ++removals; });
            written = journal_.BeginRemovals(removals);
        }
        FolderSyncs removed;
        for (uint32_t pass = 0; pass <= count; ++pass)
            VisitRemovals(pass, [&](KnownObject& object, uint32_t at, bool) {
                const std::string path = WorkingPath(&object, at - 1);
                removed.Add(path);
                written = written && (!journal_.IsOpen() || journal_.AddRemoval(path));
            });
        if (!journal_.IsOpen() || (written && journal_.EndRemovals())) {
            committed_ = true;
            // Nothing is undone from here on: the removals need the memory more.
            std::vector<Placement>().swap(placements);
            std::vector<Odd>().swap(odd);
            const size_t before = list.size();
            for (uint32_t pass = 0; pass <= count; ++pass) RemoveObjects(pass, list);
            removed.SyncAll();
            // A removal that failed is finished by the next start.
            if (list.size() == before)
                RemoveJournal(list);
            else
                journal_.Close();
            return true;
        }
        running.Merge(
            OpResult(kResultError, WithFileCause(LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                                 "(ConflictManager::ResolveConflicts/journal)",
                                                                 Native(journal_.Path())))));
        for (size_t i = 0; i < placements.size(); ++i) {
            const Placement& placement = placements[i];
            std::vector<PassEntry>& entries = placement.object->entries;
            for (size_t e = 0; e < entries.size() && e < 64; ++e) {
                if (placement.toTrash & (uint64_t(1) << e))
                    entries[e].name = NameOf(placement.key);
                else if (placement.toFinal & (uint64_t(1) << e))
                    entries[e].name = PlainFormat("%s.%08x.temp", NameOf(placement.key), placement.workingTag);
            }
        }
        for (const Odd& name : odd) placements[name.placement].object->entries[name.entry].name = name.name;
    }

    list.push_back(running);
    // Undone from the last move made to the first, with the paths as they were moved.
    last = FolderOf();
    for (size_t i = placements.size(); i-- > 0;) {
        movesOf(placements[i], moves, &last);
        for (int m = placements[i].made; m-- > 0;) {
            if (!MoveOrExchangeWithRetry(moves[m].to, moves[m].from, moves[m].exchange)) {
                list.push_back(OpResult(kResultWarning, LocalizedFormat("{CouldntRename%sTo%s} "
                                                                        "(ConflictManager::ResolveConflicts/rollback)",
                                                                        Native(moves[m].to), Native(moves[m].from))));
            }
        }
    }
    touched.SyncAll();
    return false;
}

namespace {

// One removal of RemoveObjects and what its first attempt found. Its path is not kept: it follows
// from the model (the working path before the pass), whose names do not change while the removals
// are made, so that the list costs a few words a removal however long its paths are.
struct Removal {
    KnownObject* object;
    uint32_t pass;
    bool file;
    enum Outcome : uint8_t { kNotTried, kMissing, kDeleted, kFailed } outcome = kNotTried;
    uint32_t type = File::kPathNone;
};

using RemovalPath = std::function<std::string(const Removal&)>;

void TryRemovalOnce(Removal* removal, const RemovalPath& pathOf)
{
    const std::string path = pathOf(*removal);
    removal->type = ConflictDisk::PathTypeItself(path);
    removal->outcome = removal->type == File::kPathNone  ? Removal::kMissing
                       : DeleteOnce(path, removal->type) ? Removal::kDeleted
                                                         : Removal::kFailed;
}

// The first attempts at deleting a run of files, on several threads: where each delete waits for
// the disk (a file system that passes every freed block on to the device at once), the waits
// overlap. Small files share a thread 16 at a time; large ones, whose deletes each wait for
// megabytes of freed blocks, get a thread each.
void TryRemovalsOnce(std::vector<Removal>* removals, const RemovalPath& pathOf, size_t begin, size_t end, bool large)
{
    constexpr size_t kMostRemovalThreads = 32;
    constexpr size_t kRemovalsPerThread = 16;
    ConflictDisk::RunOnThreads(
        end - begin, std::min(kMostRemovalThreads, large ? end - begin : (end - begin) / kRemovalsPerThread),
        [removals, &pathOf, begin](size_t i) { TryRemovalOnce(&(*removals)[begin + i], pathOf); });
}

}  // namespace

void ConflictManager::RemoveObjects(uint32_t pass, MessageList& list)
{
    // Counted first: a list grown by doubling would hold up to twice the removals of a large install.
    size_t count = 0;
    VisitRemovals(pass, [&count](KnownObject&, uint32_t, bool) { ++count; });
    std::vector<Removal> removals;
    removals.reserve(count);
    VisitRemovals(pass, [&removals](KnownObject& object, uint32_t at, bool file) {
        removals.push_back({&object, at, file});
    });
    // Only reads the model: the first attempts ask it on several threads at once.
    const RemovalPath pathOf = [this](const Removal& removal) { return WorkingPath(removal.object, removal.pass - 1); };
    // Old files of a megabyte or more on average: the replaced files are most of what is removed.
    constexpr uint64_t kLargeRemoval = 1 << 20;
    const bool large = replacedFiles_ != 0 && replacedBytes_ / replacedFiles_ >= kLargeRemoval;
    // Runs of files are deleted on several threads; a folder is removed on its own once everything
    // before it, its contents, is done, retries included. Retries, the log lines they write and the
    // messages keep the order of the removals.
    for (size_t begin = 0; begin < removals.size();) {
        size_t end = begin;
        while (end < removals.size() && removals[end].file) ++end;
        if (end == begin) ++end;
        TryRemovalsOnce(&removals, pathOf, begin, end, large);
        for (size_t i = begin; i < end; ++i) {
            Removal& removal = removals[i];
            if (removal.outcome == Removal::kDeleted ||
                (removal.outcome == Removal::kFailed && RetryDelete(pathOf(removal), removal.type, true))) {
                removal.object->entries[removal.pass].removed = 1;
                continue;
            }
            list.push_back(OpResult(
                kResultError, LocalizedFormat(removal.file ? "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)"
                                                           : "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                              Native(pathOf(removal)))));
        }
        begin = end;
    }
}

// ---- Reports

namespace {

// The net effect of the plan on one path, as flags: a path may lose a file and gain a folder.
constexpr uint32_t kCreatedFile = 1;
constexpr uint32_t kChangedFile = 2;
constexpr uint32_t kDeletedFile = 4;
constexpr uint32_t kCreatedFolder = 8;
constexpr uint32_t kChangedFolder = 16;
constexpr uint32_t kDeletedFolder = 32;

uint32_t NetEffectOf(const KnownObject& object, const char* path, bool report)
{
    int files = 0;
    int folders = 0;
    uint32_t changed = 0;
    for (const PassEntry& entry : object.entries) {
        switch (entry.state) {
        case fileWillBeRemoved:
            files -= 1;
            changed = 0;
            break;
        case fileWillBeCreated:
            files += 1;
            changed = kChangedFile;
            break;
        case fileWillBeReplacedByFile: changed = kChangedFile; break;
        case fileWillBeReplacedByFolder:
            files -= 1;
            folders += 1;
            changed = kChangedFolder;
            break;
        case folderWillBeRemoved:
            folders -= 1;
            changed = 0;
            break;
        case folderWillBeCreated:
            folders += 1;
            changed = kChangedFolder;
            break;
        case folderWillBeReplacedByFile:
            files += 1;
            folders -= 1;
            changed = kChangedFile;
            break;
        default: break;
        }
    }
    if (report && (files < -1 || files > 1))
        Debug::Print(PlainFormat("Unbalanced file count %d. path=%s\n", files, path).c_str());
    if (report && (folders < -1 || folders > 1))
        Debug::Print(PlainFormat("Unbalanced folder count %d. path=%s\n", folders, path).c_str());
    if (report && (files + folders < -1 || files + folders > 1))
        Debug::Print(PlainFormat("Unbalanced object count %d+%d. path=%s\n", files, folders, path).c_str());
    uint32_t effect = files < 0 ? kDeletedFile : files > 0 ? kCreatedFile : 0;
    effect |= folders < 0 ? kDeletedFolder : folders > 0 ? kCreatedFolder : 0;
    if (files == 0 && folders == 0) effect |= changed;
    return effect;
}

}  // namespace

void ConflictManager::CollectUninstallObjects(UninstallPathMap* createdFiles, UninstallPathMap* changedFiles,
                                              UninstallPathSet* deletedFiles, UninstallPathMap* createdFolders,
                                              UninstallPathMap* changedFolders, UninstallPathSet* deletedFolders) const
{
    for (const auto& item : objects_) {
        const uint32_t effect = NetEffectOf(item.second, item.first.GetString(), true);
        const UninstallInfo* last = item.second.entries.back().uninstall;
        // The lists share the model's copy of the path.
        const SharedString& key = item.first;
        if (effect & kDeletedFile) deletedFiles->insert(key);
        if (effect & kCreatedFile) createdFiles->emplace(key, last);
        if (effect & kDeletedFolder) deletedFolders->insert(key);
        if (effect & kCreatedFolder) createdFolders->emplace(key, last);
        if (effect & kChangedFile) changedFiles->emplace(key, last);
        if (effect & kChangedFolder) changedFolders->emplace(key, last);
    }
}

void ConflictManager::LogInstalledObjects()
{
    // The model is in path order already, as the lists of CollectUninstallObjects are: one walk
    // learns the net effect of every object (and reports the unbalanced ones), and each kind of line
    // then goes through the objects that have an effect at all.
    InstallLog& log = GetInstallLog();
    const std::pair<uint32_t, const char*> kinds[] = {
        {kCreatedFolder, "{InstalledFolder%s}"}, {kChangedFolder, "{InstalledFolder%s}"},
        {kCreatedFile, "{InstalledFile%s}"},     {kChangedFile, "{InstalledFile%s}"},
        {kDeletedFile, "{DeletedFile%s}"},       {kDeletedFolder, "{DeletedFolder%s}"},
    };
    std::vector<std::pair<uint32_t, const char*>> effects;
    effects.reserve(objects_.size());
    for (const auto& item : objects_) {
        const uint32_t effect = NetEffectOf(item.second, item.first.GetString(), true);
        if (effect != 0) effects.emplace_back(effect, item.first.GetString());
    }
    for (const auto& kind : kinds) {
        for (const auto& object : effects) {
            if (object.first & kind.first) log.AddLine(LocalizedFormat(kind.second, Native(object.second)));
        }
    }
}

void ConflictManager::Dump() const
{
    Debug::Print("\n\nConflict Manager known objects:\n");
    const uint32_t count = GetPassCount();
    for (uint32_t pass = 0; pass <= count; ++pass) {
        Debug::Print(PlainFormat("\n  ==== PASS %d ====\n", static_cast<int>(pass)).c_str());
        for (const auto& item : objects_) {
            const KnownObject& object = item.second;
            if (object.entries.size() <= pass) continue;
            const PassEntry& entry = object.entries[pass];
            const UninstallInfo* uninstall = entry.uninstall;
            const char* type =
                !uninstall ? ""
                : uninstall->type >= UninstallInfo::kNormal && uninstall->type <= UninstallInfo::kRecursive
                    ? uninstall->GetTypeName()
                    : "???";
            Debug::Print(PlainFormat("%-120s : %c%c %s %s %s %s (working path = %s)\n", item.first.GetString(),
                                     entry.removed ? 'R' : '.', entry.created ? 'C' : '.',
                                     GetObjectStateName(entry.state), object.readOnly ? "read-only" : "",
                                     object.optional ? "optional" : "", type, WorkingPath(&object, pass))
                             .c_str());
        }
    }
}
