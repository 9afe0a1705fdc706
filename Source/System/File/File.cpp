/*
 * Sends file operations through a stack of layers, each a table of function slots, and keeps a
 * last error and a chain of error records for each thread. An operation fills in a Request and
 * gives it to Dispatch, which calls the top layer's slot for it; results come back in the same
 * Request. The first request meets a setup table whose slots build the real stack under a lock and
 * then dispatch again. Push adds layers on top, and Shutdown takes the whole stack away, after
 * which Dispatch finds no top and answers false.
 */
#include "Source/System/File/File.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/Filestack_Posix.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Using/Using.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Tarnwick {

// --- The layer stack ---------------------------------------------------------------------------------

namespace Filestack {

namespace {

// The answer for an operation that no layer above handles: it simply fails.
bool DefaultSlot(Layer*, Request*) { return false; }

// Having nothing to release counts as success, unlike the other operations that reach the bottom
// layer.
bool DefaultShutdown(Layer*, Request*) { return true; }

// The tables are constants made before any code runs, so that a File call from another file's
// start-up code already finds them.
constexpr Layer MakeDefaultLayer(const void* id)
{
    Layer table{};
    table.id = id;
    for (uint32_t i = 0; i < kSlotCount; ++i) table.slots[i] = DefaultSlot;
    table.slots[SlotIndex(kShutdown)] = DefaultShutdown;
    return table;
}

// Every slot leads to Initialize, so it does not matter which operation happens to come first.
constexpr Layer MakeSetupLayer(const void* id)
{
    Layer table{};
    table.id = id;
    for (uint32_t i = 0; i < kSlotCount; ++i) table.slots[i] = Initialize;
    return table;
}

// The id is the address of this constant. Copying the table keeps that value, so a heap copy still
// carries the id of the table it was made from.
constexpr Layer kDefaultLayer = MakeDefaultLayer(&kDefaultLayer);

// Before first use the top is this table, whose every slot builds the stack.
Layer gSetupLayer = MakeSetupLayer(&gSetupLayer);

// Stored with release and loaded with acquire, so a thread that sees a new layer also sees its
// filled slots without taking the lock.
std::atomic<Layer*> gTop{&gSetupLayer};
// Held by whoever changes the top of the stack; Dispatch does not take it.
std::mutex gBuildLock;

// A layer on the stack needs its own next pointer and filled slots, which the source table must
// not receive. Shutdown releases layers with Memory::RawFree, so each one linked into the stack
// has to come from here.
Layer* CopyOnHeap(const Layer* table)
{
    Layer* layer = static_cast<Layer*>(Memory::RawAllocate(sizeof(Layer)));
    *layer = *table;
    return layer;
}

// Called with the build lock held. The layer is linked, then resolved, and only then published,
// because other threads may use it the moment it becomes the top.
void PushLocked(const Layer* table)
{
    Layer* layer = CopyOnHeap(table);
    layer->next = gTop.load(std::memory_order_relaxed);
    Resolve(layer);
    gTop.store(layer, std::memory_order_release);
}

// Builds the default layer and the POSIX layer above it, unless that was done (or the stack was shut
// down) meanwhile. Called with the build lock held.
void BuildLocked()
{
    if (gTop.load(std::memory_order_relaxed) != &gSetupLayer) return;
    Layer* bottom = CopyOnHeap(&kDefaultLayer);
    bottom->next = nullptr;
    gTop.store(bottom, std::memory_order_release);
    PushLocked(Posix::GetLayer());
}

}  // namespace

// The lock is released before dispatching, since std::mutex is not recursive and the operation may
// run long. The second Dispatch finds the real top; if the stack was shut down meanwhile it finds
// null and answers false.
bool Initialize(Layer*, Request* request)
{
    {
        std::lock_guard<std::mutex> hold(gBuildLock);
        BuildLocked();
    }
    return Dispatch(request);
}

// Builds the stack first if need be, so that a table pushed before any file operation still lands
// above the POSIX layer and never on the setup table.
void Push(const Layer* table)
{
    std::lock_guard<std::mutex> hold(gBuildLock);
    BuildLocked();
    PushLocked(table);
}

// Copying from one level down is enough because that layer was resolved when it was pushed.
// Dispatch therefore needs one lookup, however many layers there are. The bottom layer has no next
// and is left alone.
void Resolve(Layer* layer)
{
    if (!layer->next) return;
    for (uint32_t i = 0; i < kSlotCount; ++i)
        if (!layer->slots[i]) layer->slots[i] = layer->next->slots[i];
}

Layer* GetTop() { return gTop.load(std::memory_order_acquire); }

// The slot receives the top layer even when it was inherited from a lower one, so it cannot take
// its first argument for the layer that defined it. An operation outside the table sets
// kErrorNotSupported; a missing stack leaves the last error as it was.
bool Dispatch(Request* request)
{
    Layer* top = GetTop();
    if (!top) return false;
    uint32_t index = SlotIndex(request->operation);
    if (index >= kSlotCount) {
        File::SetLastError(File::kErrorNotSupported);
        return false;
    }
    Slot slot = top->slots[index];
    return slot ? slot(top, request) : false;
}

const Layer* GetDefaultLayer() { return &kDefaultLayer; }

}  // namespace Filestack

// --- Facade ------------------------------------------------------------------------------------------

namespace File {

using Filestack::Dispatch;
using Filestack::Request;

namespace {

// The per-thread error state: the last error and the head of the thread's error stack.
struct ErrorState {
    int32_t lastError;
    // Owned by this state: it is freed when replaced through SetErrorStack or when the state
    // itself is freed. Null means no errors have been posted.
    ErrorStack::Record* stack;
};

// Zero fill is all the set-up needed: last error 0 and a null stack, which ErrorStack::Push takes
// as an empty chain.
void* NewErrorState(void*)
{
    return Memory::Allocate(sizeof(ErrorState), Memory::kZeroFill, __FILE__, __LINE__, "File::ErrorState");
}

// The records go first, because the only pointer to them is inside the state.
void FreeErrorState(void* value)
{
    ErrorState* state = static_cast<ErrorState*>(value);
    ErrorStack::Free(state->stack);
    Memory::FreeSimple(state);
}

ThreadLocalStorage::Key gErrorStateKey;

// Never returns null, which is why the error functions below use the result unchecked.
ErrorState* GetErrorState()
{
    void* value = ThreadLocalStorage::GetValue(&gErrorStateKey, NewErrorState, nullptr, FreeErrorState);
    if (!value) {
        // Without thread-local storage every thread shares one state rather than crashing.
        static ErrorState fallback = {0, nullptr};
        return &fallback;
    }
    return static_cast<ErrorState*>(value);
}

// The record GetHandleInfo returns when the file can no longer be examined.
const Info kFailedInfo = [] {
    // All bits set tells a failed lookup from an empty file, whose size is 0.
    Info info;
    info.size = ~uint64_t(0);
    return info;
}();

// Registered at start; the registration's release at exit runs Shutdown.
Using::GlobalUse gModule("Tarnwick::File", Shutdown, Using::GlobalUse::NeedsMemory);

}  // namespace

// *handle is written only on success, so after a failure it still holds whatever the caller put
// there.
bool Open(const char* path, uint32_t flags, Handle** handle)
{
    Request request(Filestack::kOpen);
    request.path = path;
    request.mode = flags;
    if (!Dispatch(&request)) return false;
    if (handle) *handle = request.handle;
    return true;
}

bool Close(Handle* handle)
{
    Request request(Filestack::kClose);
    request.handle = handle;
    return Dispatch(&request);
}

// On entry *count is the number of bytes wanted, on return the number read. It is cleared before
// dispatching, so a failed read reports 0. A null count asks for 0 bytes.
bool Read(Handle* handle, void* buffer, uint64_t offset, uint32_t* count)
{
    uint32_t wanted = count ? *count : 0;
    if (count) *count = 0;
    Request request(Filestack::kRead);
    request.handle = handle;
    request.buffer = buffer;
    request.offset = offset;
    request.count = wanted;
    if (!Dispatch(&request)) return false;
    if (count) *count = request.count;
    return true;
}

// A short read is a failure here: if 512 bytes are wanted and 100 arrive, Read succeeds but this
// returns false.
bool ReadExact(Handle* handle, void* buffer, uint64_t offset, uint32_t count)
{
    uint32_t done = count;
    return Read(handle, buffer, offset, &done) && done == count;
}

// Unlike Read, this copies the request's count back on failure as well as on success.
bool Write(Handle* handle, const void* buffer, uint32_t* count)
{
    Request request(Filestack::kWrite);
    request.handle = handle;
    // Request has one buffer pointer for both reading and writing, so the const has to be cast
    // away here.
    request.buffer = const_cast<void*>(buffer);
    request.count = count ? *count : 0;
    bool ok = Dispatch(&request);
    if (count) *count = request.count;
    return ok;
}

bool WriteBytes(Handle* handle, const void* buffer, uint32_t count) { return Write(handle, buffer, &count); }

// One request carries a 32-bit count while the size here is a size_t, so the data goes out in
// pieces that each fit.
bool WriteAll(Handle* handle, const void* buffer, size_t count)
{
    return Memory::ForEachPiece(
        buffer, count, [handle](const char* piece, uint32_t length) { return WriteBytes(handle, piece, length); });
}

bool WriteAt(Handle* handle, const void* buffer, uint64_t offset, uint32_t* count)
{
    Request request(Filestack::kWriteAt);
    request.handle = handle;
    request.buffer = const_cast<void*>(buffer);
    request.offset = offset;
    request.count = count ? *count : 0;
    bool ok = Dispatch(&request);
    if (count) *count = request.count;
    return ok;
}

bool WriteBytesAt(Handle* handle, const void* buffer, uint64_t offset, uint32_t count)
{
    return WriteAt(handle, buffer, offset, &count);
}

// Flushing a file, starting a flush, syncing a folder and syncing file systems all share kFlush.
// What differs is the fields filled in: a handle or a path, and the mode. A new variant has to
// remain distinguishable by these.
bool Flush(Handle* handle)
{
    Request request(Filestack::kFlush);
    request.handle = handle;
    return Dispatch(&request);
}

bool StartFlush(Handle* handle)
{
    Request request(Filestack::kFlush);
    request.handle = handle;
    request.mode = Filestack::kFlushStartOnly;
    return Dispatch(&request);
}

bool SyncFolder(const char* path)
{
    if (!path) {
        SetLastError(kErrorBadArgument);
        return false;
    }
    Request request(Filestack::kFlush);
    request.path = path;
    return Dispatch(&request);
}

bool SyncFileSystems(const char* const* paths, uint32_t count)
{
    // Checked before paths, so an empty list succeeds even when the pointer is null.
    if (count == 0) return true;
    if (!paths) {
        SetLastError(kErrorBadArgument);
        return false;
    }
    Request request(Filestack::kFlush);
    request.path = paths[0];
    request.mode = Filestack::kFlushFileSystems;
    request.context = const_cast<const char**>(paths);
    request.count = count;
    return Dispatch(&request);
}

bool SetEndOfFile(Handle* handle, uint64_t offset, uint32_t whence)
{
    Request request(Filestack::kSetEndOfFile);
    request.handle = handle;
    request.offset = offset;
    request.whence = whence;
    return Dispatch(&request);
}

// The position comes back in the request's offset field, the same field that GetRootLength and
// GetFreeSpace read their results from.
bool GetPosition(Handle* handle, uint64_t* position)
{
    Request request(Filestack::kPosition);
    request.handle = handle;
    if (!Dispatch(&request)) return false;
    if (position) *position = request.offset;
    return true;
}

// Never returns null: a null handle, a failed request and a missing record all give the shared
// kFailedInfo, recognisable by its size. The caller does not own the result.
const Info* GetHandleInfo(Handle* handle)
{
    Request request(Filestack::kFileInfo);
    request.handle = handle;
    if (!handle || !Dispatch(&request) || !request.info) return &kFailedInfo;
    return request.info;
}

bool GetFileInfo(const char* path, Info* info)
{
    if (!path) return false;
    Request request(Filestack::kFileInfo);
    request.path = path;
    if (!Dispatch(&request)) return false;
    // Copied out, so the caller has a record of its own; a null info just asks whether the lookup
    // works.
    if (info) *info = *request.info;
    return true;
}

// A request that fails also gives kPathNone, so this answer does not prove that nothing is there.
// IsGone is the stricter test.
uint32_t Exists(const char* path)
{
    if (!path) return kPathNone;
    Request request(Filestack::kPathType);
    request.path = path;
    if (!Dispatch(&request)) return kPathNone;
    return request.info->type;
}

bool FileExists(const char* path) { return Exists(path) == kPathFile; }

bool DirectoryExists(const char* path) { return Exists(path) == kPathDirectory; }

// False means either writable or that the question could not be answered.
bool IsReadOnly(const char* path)
{
    Request request(Filestack::kIsReadOnly);
    request.path = path;
    return Dispatch(&request);
}

bool IsAbsolutePath(const char* path)
{
    Request request(Filestack::kIsAbsolute);
    request.path = path;
    return Dispatch(&request);
}

uint32_t GetRootLength(const char* path)
{
    Request request(Filestack::kRootLength);
    request.path = path;
    if (!Dispatch(&request)) return 0;
    return static_cast<uint32_t>(request.offset);
}

// A result of 0 can mean a full volume or a failed request.
uint64_t GetFreeSpace(const char* path)
{
    Request request(Filestack::kFreeSpace);
    request.path = path;
    if (!Dispatch(&request)) return 0;
    return request.offset;
}

bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize, uint8_t resolveLinks)
{
    Request request(Filestack::kAbsolutePath);
    request.path = path;
    request.outBuffer = out;
    request.outSize = outSize;
    request.resolveLinks = resolveLinks;
    return Dispatch(&request);
}

bool CreateDirectory(const char* path, uint8_t recursive)
{
    Request request(Filestack::kCreateDirectory);
    request.path = path;
    request.recursive = recursive;
    return Dispatch(&request);
}

bool RemoveDirectory(const char* path)
{
    Request request(Filestack::kRemoveDirectory);
    request.path = path;
    return Dispatch(&request);
}

bool Delete(const char* path)
{
    Request request(Filestack::kDelete);
    request.path = path;
    return Dispatch(&request);
}

bool Move(const char* from, const char* to)
{
    Request request(Filestack::kMove);
    request.path = from;
    request.secondPath = to;
    return Dispatch(&request);
}

// Uses the same operation as Move; only the exchange field tells a layer to swap the two paths.
bool Exchange(const char* first, const char* second)
{
    Request request(Filestack::kMove);
    request.path = first;
    request.secondPath = second;
    request.exchange = 1;
    return Dispatch(&request);
}

bool SetWorkingDirectory(const char* path)
{
    Request request(Filestack::kSetWorkingDirectory);
    request.path = path;
    return Dispatch(&request);
}

namespace {

bool EnumerateWith(const char* path, void* context, EnumCallback callback, bool noFollowLinks)
{
    Request request(Filestack::kEnumerate);
    request.path = path;
    request.context = context;
    request.callback = callback;
    request.noFollowLinks = noFollowLinks ? 1 : 0;
    return Dispatch(&request);
}

// EnumerateFilesFirst: files go to the caller at once, folder names wait for the end of the walk.
struct FilesFirst {
    void* context;
    EnumCallback callback;
    std::vector<std::string> folders;
};

// Folder names are copied into strings because they are reported only after the walk is over.
// Files pass straight through, and the caller's own return value decides how the walk goes on.
bool ReportFileKeepFolder(EnumEntry* entry)
{
    FilesFirst* walk = static_cast<FilesFirst*>(entry->context);
    if (entry->isDirectory) {
        walk->folders.push_back(entry->name);
        return true;
    }
    // A new entry is built because the one received carries the FilesFirst walk as its context,
    // while the caller expects its own.
    EnumEntry report{entry->folder, entry->name, walk->context, 0};
    return walk->callback(&report);
}

// RemoveDirectoryTree's walk over one folder. The folder text ends with a separator.
struct TreeWalk {
    char separator;
    // Turns false at the first thing that could not be removed and stays false; the walk itself
    // goes on.
    bool ok;
};

// Declared early because RemoveEntry and RemoveTreeAt call each other, once per folder level.
bool RemoveTreeAt(const std::string& folder, char separator);

// True when nothing, not even a dangling link, is at the path.
bool IsGone(const char* path)
{
    Request request(Filestack::kPathType);
    request.path = path;
    request.noFollowLinks = 1;
    return Dispatch(&request) && request.info->type == kPathNone;
}

// Always returns true so that one stuck entry does not keep the rest from being removed; failures
// are noted in walk->ok instead.
bool RemoveEntry(EnumEntry* entry)
{
    TreeWalk* walk = static_cast<TreeWalk*>(entry->context);
    std::string path = std::string(entry->folder) + entry->name;
    if (entry->isDirectory) {
        // The walk reports links as files, so only a real folder is ever entered.
        if (!RemoveTreeAt(path + walk->separator, walk->separator)) walk->ok = false;
        // Comes after the contents are gone, since a folder has to be empty to be removed. It is
        // tried even if something inside failed.
        if (!RemoveDirectory(path.c_str())) walk->ok = false;
    } else if (!Delete(path.c_str()) && !IsGone(path.c_str())) {
        // The folder's listing is read ahead of the walk, so it can still name a file that went
        // meanwhile (a fork's companion goes with its file): that one is removed, not stuck.
        walk->ok = false;
    }
    return true;
}

// Empties the folder but leaves the folder itself to the caller. Each level has its own TreeWalk,
// and a failure deep down reaches the top through the return values.
bool RemoveTreeAt(const std::string& folder, char separator)
{
    TreeWalk walk{separator, true};
    bool walked = EnumerateWith(folder.c_str(), &walk, RemoveEntry, true);
    return walked && walk.ok;
}

}  // namespace

bool Enumerate(const char* path, void* context, EnumCallback callback)
{
    return EnumerateWith(path, context, callback, false);
}

// Without a callback there is nobody to report to, so that is refused. If the walk fails, no
// folder is reported; a callback that returns false for a folder ends the call with false.
bool EnumerateFilesFirst(const char* path, void* context, EnumCallback callback)
{
    if (!callback) return false;
    FilesFirst walk{context, callback, {}};
    if (!Enumerate(path, &walk, ReportFileKeepFolder)) return false;
    for (const std::string& name : walk.folders) {
        EnumEntry report{path, name.c_str(), context, 1};
        if (!callback(&report)) return false;
    }
    return true;
}

bool RemoveDirectoryTree(const char* path, uint8_t)
{
    if (!path || !*path) return false;
    std::string folder = path;
    // A backslash is used only when the path has backslashes and no slash: "a\b" gives a
    // backslash, while "a\b/c" and plain "a" give a slash.
    char separator = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos ? '\\' : '/';
    // Trailing separators are cut because a path ending in one names what a link points to, not
    // the link. "/tmp/x//" becomes "/tmp/x", and stopping at 1 keeps the root "/" from becoming
    // empty.
    size_t end = folder.size();
    while (end > 1 && String::IsSeparator(folder[end - 1])) --end;
    std::string bare = folder.substr(0, end);

    // A link is removed, never entered, even when it is the tree asked for.
    Request link(Filestack::kPathType);
    link.path = bare.c_str();
    link.noFollowLinks = 1;
    if (!Dispatch(&link)) return false;
    uint32_t itself = link.info->type;
    // Exists follows links, unlike the request above. A file that turns into a folder when
    // followed is thus a link to a folder, and only the link is deleted.
    uint32_t target = Exists(bare.c_str());
    if (itself == kPathFile && target == kPathDirectory) return Delete(bare.c_str());
    // A plain file, a link to a file or a path with nothing there ends here with nothing removed.
    if (itself != kPathDirectory) return false;

    if (!String::IsSeparator(folder.back())) folder += separator;
    bool ok = RemoveTreeAt(folder, separator);
    // RemoveDirectory stands first so that it is attempted even after a failure inside; success
    // needs both.
    return RemoveDirectory(path) && ok;
}

Batch::Batch() : operation_(new Posix::OneOperation(true)) {}

// The cast names the type the constructor created, so that its destructor runs when the Batch
// ends.
Batch::~Batch() { delete static_cast<Posix::OneOperation*>(operation_); }

void Shutdown()
{
    Filestack::Layer* top;
    {
        std::lock_guard<std::mutex> hold(Filestack::gBuildLock);
        // Swapping in null under the lock means a second Shutdown finds nothing to free, and
        // BuildLocked does not start a new stack because the top is no longer the setup table.
        top = Filestack::gTop.exchange(nullptr, std::memory_order_acq_rel);
    }
    // The setup table is a static object, not a heap copy, so it must not reach the freeing loop.
    if (!top || top == &Filestack::gSetupLayer) return;
    Request request(Filestack::kShutdown);
    // The hook is called directly because Dispatch would already find a null top. It runs before
    // the loop, while the layers still exist.
    Filestack::Slot hook = top->slots[Filestack::SlotIndex(Filestack::kShutdown)];
    if (hook) hook(top, &request);
    while (top) {
        Filestack::Layer* next = top->next;
        Memory::RawFree(top);
        top = next;
    }
}

// --- Errors ----------------------------------------------------------------------------------------

int32_t GetLastError() { return GetErrorState()->lastError; }

void SetLastError(int32_t code) { GetErrorState()->lastError = code; }

ErrorStack::Record* GetErrorStack() { return GetErrorState()->stack; }

// Takes over the given chain and frees the old one. Passing the current head again frees nothing,
// which matters because it would otherwise be kept after being freed. Null clears the chain.
void SetErrorStack(ErrorStack::Record* stack)
{
    ErrorState* state = GetErrorState();
    if (state->stack != stack) ErrorStack::Free(state->stack);
    state->stack = stack;
}

// Adds to the chain only; the last error is set separately through SetLastError.
void PostError(int32_t code, const char* text, uint32_t source)
{
    ErrorState* state = GetErrorState();
    state->stack = ErrorStack::Push(state->stack, code, text ? text : "", source);
}

bool GetSpecialModeFlag() { return false; }

// True for a path whose file sits directly in a "Contents/MacOS/" folder, with ASCII case ignored
// and either separator accepted. Only the text is compared; nothing is looked up on disk.
bool IsProgramPath(const char* path)
{
    if (!path) return false;
    static const char kFolder[] = "contents/macos/";
    const size_t folderLength = sizeof kFolder - 1;
    std::string text(path);
    size_t last = text.find_last_of("/\\");
    // Requires a separator, a name after it and at least 15 characters up to it, the length of
    // kFolder. Without the last test the subtraction below would wrap around.
    if (last == std::string::npos || last + 1 >= text.size() || last + 1 < folderLength) return false;
    size_t start = last + 1 - folderLength;
    // The match must begin at a whole folder name. In "/A.app/Contents/MacOS/A" start is 7 and
    // character 6 is a slash, so it passes; "MyContents/MacOS/A" has a "y" there and fails.
    if (start > 0 && !String::IsSeparator(text[start - 1])) return false;
    for (size_t i = 0; i < folderLength; ++i) {
        char c = text[start + i];
        char wanted = kFolder[i];
        if (wanted == '/' ? !String::IsSeparator(c) : String::LowerASCII(c) != wanted) return false;
    }
    return true;
}

}  // namespace File
}  // namespace Tarnwick
