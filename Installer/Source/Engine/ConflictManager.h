// The engine's plan of every path the installation script touches, pass by pass, and the carrying
// out of that plan.
//
// During the conflict check the operations register what they mean to do (create or replace a file,
// create a folder, delete a file or a folder). For every path and every pass the manager records what
// stands there before and after the pass, refuses what cannot work (a file created and deleted in one
// pass, a file where a folder must stand, a read-only target, content the operation's strategy
// refuses) and gives every new file and folder a working name. New things are written under their
// working paths while the install runs; the commit moves them into place, putting each occupant aside
// under a trash name first, and then deletes what the plan removes. A failed commit is undone move by
// move; a failed install deletes what was created. Once the commit has succeeded nothing deletes the
// committed files any more: neither the old nor the new ones would be left otherwise.
//
// An install into a folder keeps a journal there (CommitJournal.h) from the creation of the working
// objects to the end of the commit's removals: what it made, then the commit's moves, written and
// synced before the first move. Each new file's data are synced before it moves into place and each
// folder whose entries changed after, so that an install cut short at any moment is finished or
// undone at the next start.
//
// Paths are engine paths ("\" separators; "/" is accepted and converted). Every entry point drops
// trailing separators, so "a\b\" and "a\b" are one object, and compares paths ignoring ASCII case. A
// path that is not absolute, or that has an empty, "." or ".." component, is refused: it is never
// planned, and the queries answer as for nothing.
//
// Pass 0 is the disk as first found; the script's passes count from 1. One thread at a time uses the
// manager; there is no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class ConflictResolution;
class UninstallInfo;

// What a pass does with a path. The names are the ones the diagnostic dump prints.
enum ObjectState : uint32_t {
    nothingIsHere = 0,               // nothing before, nothing after
    fileWillBeRemoved = 1,           // file -> nothing
    fileWillBeCreated = 2,           // nothing -> file
    fileWillBeReplacedByFile = 3,    // file -> new file
    fileWillBeReplacedByFolder = 4,  // file -> new folder
    fileIsHere = 5,                  // file, unchanged
    folderWillBeRemoved = 6,         // folder -> nothing
    folderWillBeCreated = 7,         // nothing -> folder
    folderWillBeReplacedByFile = 8,  // folder -> new file
    folderIsHere = 9,                // folder, unchanged
};

// Sets of states, as masks over 1 << state.
constexpr uint32_t kFileAfterPass = 0x12C;       // 2, 3, 5, 8
constexpr uint32_t kFolderAfterPass = 0x290;     // 4, 7, 9
constexpr uint32_t kNothingAfterPass = 0x043;    // 0, 1, 6
constexpr uint32_t kFileBeforePass = 0x03A;      // 1, 3, 4, 5
constexpr uint32_t kFolderBeforePass = 0x340;    // 6, 8, 9
constexpr uint32_t kSomethingAfterPass = 0x3BC;  // 2, 3, 4, 5, 7, 8, 9
constexpr uint32_t kChangeInPass = 0x1DE;        // 1, 2, 3, 4, 6, 7, 8
constexpr uint32_t kNewFileInPass = 0x10C;       // 2, 3, 8
constexpr uint32_t kNewFolderInPass = 0x090;     // 4, 7

constexpr bool IsStateIn(uint32_t state, uint32_t mask) { return state < 32 && ((mask >> state) & 1u) != 0; }

// The state's name ("???" for a value outside the table).
const char* GetObjectStateName(uint32_t state);

// The name under which an entry's object stands on disk: the object's own name (the last component
// of its path; for a root the whole root path) or a name beside it. Every name the install gives is
// the own name or one of "<own>.%08x.temp", "<own>.Trash" and "<own>.%08x.Trash", so a name is kept
// as its form and random part beside a pointer to the own name, which the model's key holds: an
// entry needs no text of its own. Any other name is kept whole.
class EntryName {
public:
    EntryName() = default;
    // The own name; its characters must outlive every copy.
    explicit EntryName(const char* own);
    EntryName(const EntryName& other) { *this = other; }
    EntryName& operator=(const EntryName& other);
    ~EntryName() { Release(); }
    EntryName& operator=(const std::string& name);

    std::string str() const;
    operator std::string() const { return str(); }
    size_t size() const;
    void AppendTo(std::string* path) const;
    // Writes the size() characters at the place; gives the end.
    char* CopyTo(char* at) const;
    bool operator==(const std::string& name) const { return str() == name; }
    bool operator!=(const std::string& name) const { return !(*this == name); }
    // The name as a C string for the length of one expression (a call's argument).
    struct CString {
        std::string text;
        operator const char*() const { return text.c_str(); }
    };
    CString c_str() const { return CString{str()}; }

private:
    enum Form : uint8_t { kOwn, kTemporary, kTrash, kTaggedTrash, kWhole };
    const char* OwnPointer() const;
    const char* Own() const;
    // The characters of the own name (for kWhole of the whole name).
    size_t Length() const;
    void Release();

    // The own name; for kWhole a block of the own name's pointer followed by the name's characters.
    const char* text_ = nullptr;
    uint32_t tag_ = 0;  // the random part
    uint8_t form_ = kOwn;
    // Length()'s answer, kept so that paths are joined without counting their names again;
    // kCounted for a name too long to keep it.
    uint16_t length_ = 0;
    static constexpr uint16_t kCounted = 0xffff;
};

// One pass of one path.
// (The fields are in the order that packs them tightest: the model holds one of these per path and
// pass.)
struct PassEntry {
    // How the uninstall data treats what this pass leaves: the planning operation's, or the default.
    const UninstallInfo* uninstall = nullptr;
    // The last component under which the object stands on disk during the install.
    EntryName name;
    uint32_t state = nothingIsHere;
    uint8_t created = 0;  // the pass's new object stands on disk under its working path
    uint8_t removed = 0;  // what stood here before the pass has been deleted
};

// One path.
struct KnownObject {
    KnownObject* parent = nullptr;   // the containing folder; none for a root
    uint8_t readOnly = 0;            // something read-only stood here when the object was first met
    uint8_t optional = 1;            // cleared by every planning call that is not optional
    std::vector<PassEntry> entries;  // entry i describes pass i; entry 0 the disk as found
};

// The uninstall lists, ordered by path ignoring case (engine form).
using UninstallPathMap = std::map<Tarnwick::SharedString, const UninstallInfo*, Tarnwick::SharedStringLessI>;
using UninstallPathSet = std::set<Tarnwick::SharedString, Tarnwick::SharedStringLessI>;

namespace ConflictDisk {
class AskedAhead;
}

class ConflictManager {
public:
    // Types that GetTypeAfterPass and GetTypeBeforePass return.
    enum PathKind : int { kKindNothing = 0, kKindFile = 1, kKindFolder = 2 };

    // The longest working, final or trash path the plan may use.
    static constexpr size_t kMaxPathLength = 1023;

    // CreateAllObjects makes the working files in runs of this many, each journaled in one piece.
    static constexpr size_t kCreationRun = 8192;

    ConflictManager();
    ~ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // ---- Planning (conflict check). Pass 0 is refused with an error naming the operation.

    // Plans a new or replacing file.
    OpResult AddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                     const ConflictResolution& strategy, bool optional);
    // AddFile; with optional set, an error becomes a warning with the same text.
    OpResult TryAddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                        const ConflictResolution& strategy, bool optional);
    // Plans a folder and its missing ancestors; an existing folder meets the strategy.
    OpResult AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                       const ConflictResolution& strategy, bool optional);
    OpResult TryAddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                          const ConflictResolution& strategy, bool optional);
    // The paths of files about to be planned (as AddFile takes them): what the disk says of each is
    // asked now, on several threads, and taken by the first planning call that meets the path.
    void AskAheadAboutFiles(const std::vector<std::string>& paths);
    // Plans the removal of an existing file.
    OpResult DeleteFile(uint32_t pass, const std::string& path);
    // Plans the removal of a folder and of everything in it (links inside are removed as links).
    OpResult DeleteFolder(uint32_t pass, const std::string& path);

    // ---- Queries. A path not met before is looked up on disk and recorded.

    // Sets *empty when nothing stands below the folder after the pass.
    OpResult IsFolderEmpty(uint32_t pass, const std::string& path, bool* empty);
    int GetTypeAfterPass(uint32_t pass, const std::string& path);
    int GetTypeBeforePass(uint32_t pass, const std::string& path);
    // The pass's object has been created and is a file after the pass.
    bool HasCreatedFileForPass(uint32_t pass, const std::string& path);
    // Some pass after the given one changes the path.
    bool IsChangedAfterPass(uint32_t pass, const std::string& path);
    // Where the path's object stands on disk after the pass (engine form); "" for a refused path.
    std::string GetWorkingPath(uint32_t pass, const std::string& path);
    // Pass 0: the path itself; otherwise the working path after pass - 1.
    std::string GetWorkingPathBeforePass(uint32_t pass, const std::string& path);
    // The largest number of entries of any object, at least 1, minus 1.
    uint32_t GetPassCount() const;
    // The bytes of the files found on disk that the plan replaces. The commit holds each of them,
    // put aside, beside its new copy until the removals: at its peak the install needs room for
    // its working copies and these at once.
    uint64_t GetReplacedBytes() const;
    // Forgets every object and that a commit happened; the retry time limits are fixed anew.
    void Reset();

    // ---- Carrying the plan out

    // Creates the pass's new files (empty) and folders at their working paths, in path order.
    // Working names are claimed exclusively: nothing that already stands at a path is taken for one.
    // False when an error stops the creation.
    bool CreateObjects(uint32_t pass, MessageList& list);
    // CreateObjects of every pass in order, stopping at the first false. With an install folder in
    // the installer state, the journal is begun first in that folder (in its nearest existing
    // parent before it exists): an interrupted install's journal found there stops the creation.
    bool CreateAllObjects(MessageList& list);
    // The commit: moves every created object into place, contents before their folder, occupants
    // aside first; then removes what the plan removes. A failed move undoes the moves done and gives
    // false.
    bool ResolveConflicts(MessageList& list);
    // Deletes what the pass removes or replaces (already put aside by the commit).
    void RemoveObjects(uint32_t pass, MessageList& list);
    // Deletes the pass's created objects from their working paths. Does nothing once the commit
    // has succeeded.
    void UncreateObjects(uint32_t pass, MessageList& list);
    // UncreateObjects from the last pass down to pass 0; the journal goes when everything went.
    void UncreateAllObjects(MessageList& list);
    // Forgets the pass's new file at the path, which its operation did not complete: its working
    // file is deleted and the pass leaves the path as the pass before left it, so the commit never
    // moves it over what stands there. Nothing for a path the pass does not write. A working file
    // that cannot be deleted is an error, and stays planned so that the rollback removes it.
    OpResult DropOutput(uint32_t pass, const std::string& path);
    // True from a successful commit to the next Reset.
    bool IsCommitted() const { return committed_; }

    // ---- Reports

    // Adds the installed and deleted folders and files to the pending entry of the HTML install log.
    void LogInstalledObjects();
    // The net effect of the plan on each path.
    void CollectUninstallObjects(UninstallPathMap* createdFiles, UninstallPathMap* changedFiles,
                                 UninstallPathSet* deletedFiles, UninstallPathMap* createdFolders,
                                 UninstallPathMap* changedFolders, UninstallPathSet* deletedFolders) const;
    // Prints the model, pass by pass, to the debug output.
    void Dump() const;

    // The model, for the reports and the tests; null when the path is not known.
    const KnownObject* GetObject(const std::string& path) const;

private:
    using ObjectMap = std::map<Tarnwick::SharedString, KnownObject, Tarnwick::SharedStringLessI>;

    // The map's items found by path in constant time, beside the map, which keeps them in the order
    // that the commit and the reports walk: an open table of pointers to the items, each placed by a
    // hash of its path's lower-case form, so that every spelling of a path meets the one item. Two
    // to four slots of 8 bytes an object, where a hash map of texts would copy every path once more.
    // Items are only added (FindObject places every object) and all forgotten at once, so no slot
    // ever empties; finding changes nothing, and threads may find at once while none adds.
    class ObjectIndex {
    public:
        // The item whose path equals the text ignoring case; null when none.
        ObjectMap::value_type* Find(const char* path) const;
        // Adds an item whose path is not there yet.
        void Add(ObjectMap::value_type* item);
        void Clear();

    private:
        void Place(ObjectMap::value_type* item);

        std::vector<ObjectMap::value_type*> slots_;  // a power of two of them, at most half taken
        size_t count_ = 0;
    };

    // The object of the path, created (with entry 0 recording the disk) when not known, and its
    // entries extended up to the pass. A new object named by a path is probed as what it is itself
    // (a link is a file, whatever it points at); without linkItself it is probed through links, as
    // the folders above a planned path are, which lead to where its target lies.
    // A caller that holds the object of the path's folder passes it as parent, which spares the
    // search for it.
    KnownObject* FindObject(uint32_t pass, const std::string& path, bool linkItself = true,
                            KnownObject* parent = nullptr);
    KnownObject* LookUp(const std::string& path);
    // The names of the object and its ancestors after the pass, joined from the root down.
    std::string WorkingPath(const KnownObject* object, uint32_t pass) const;
    // The name the object's entry gets for something new: a folder's own when the place is free and
    // was never used in the run, else (and always for a file) a temporary name beside it.
    std::string ChooseWorkingName(const KnownObject* object, const std::string& path, size_t entry, bool file) const;
    OpResult CheckLength(const KnownObject* object, uint32_t pass, const std::string& name) const;
    // Plans the path's folder and its missing ancestors; on success *folder is the path's object.
    OpResult CreateFoldersForPath(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                  KnownObject** folder = nullptr);
    OpResult ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& path,
                                                   const ConflictResolution& strategy, bool warn);
    OpResult FindObjectsRecursive(uint32_t pass, const std::string& path, int depth);
    // Calls visit(path, entry of the pass) for each object below the folder, in map order, while it
    // returns true.
    template <typename Visit>
    void VisitContents(uint32_t pass, const std::string& path, Visit visit);
    // Creates the pass's new file or folder at its working path, never over anything that stands
    // there; a temporary name that is taken is drawn anew.
    bool ClaimAndCreate(KnownObject* object, uint32_t pass, bool folder);
    // Calls visit(object, pass, file) for each removal of the pass not made yet, contents before
    // their folder; the removed object stands at WorkingPath(object, pass - 1) (its trash name after
    // a commit).
    template <typename Visit>
    void VisitRemovals(uint32_t pass, Visit visit);
    bool BeginJournal(MessageList& list);
    // Deletes the journal, which the install needs no more; one that stays is a warning.
    void RemoveJournal(MessageList& list);

    ObjectMap objects_;
    ObjectIndex index_;
    // The object FindObject placed last (the map's end when none): objects are mostly met in path
    // order, each placed right after the one before, and the map is offered that place first.
    ObjectMap::iterator lastPlaced_;
    // The folder whose chain the last AddFile planned, in that pass. Planning the chain again in the
    // same pass changes nothing while no other planning call has touched the model since (AddFile
    // itself only changes the file, which is below the chain): the files of one folder then walk and
    // look up its chain once. Every other planning call and Reset forget it.
    struct PlannedFolder {
        KnownObject* object = nullptr;
        uint32_t pass = 0;
        std::string path;
    };
    PlannedFolder plannedFolder_;
    std::unique_ptr<ConflictDisk::AskedAhead> askedAhead_;
    bool committed_ = false;
    // What GetReplacedBytes found: the removals of large old files are spread over threads even
    // when they are few.
    mutable uint64_t replacedBytes_ = 0;
    mutable uint64_t replacedFiles_ = 0;
    CommitJournal::Writer journal_;
    bool journalFailed_ = false;
};

// The manager of the run.
ConflictManager& GetConflictManager();

// Deletes a file, link or empty folder, retrying up to 50 times (pauses of 100, 200, 300 ... ms)
// within a time limit of 60 ms per million bytes written (5 s to 300 s, fixed at the first call of
// the run). Each failed attempt adds a line to the install log. False at once, without a line, for an
// empty path or one where nothing stands.
bool DeleteWithRetry(const std::string& path);
// The same for a move that never replaces its destination.
bool MoveWithRetry(const std::string& from, const std::string& to);

// The clock and the pause of the retrying helpers; tests replace them.
struct RetryClock {
    uint32_t (*milliseconds)();
    void (*sleep)(uint32_t milliseconds);
};
// Installs a clock (null functions: the system's).
void SetRetryClock(const RetryClock& clock);
