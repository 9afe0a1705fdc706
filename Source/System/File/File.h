// The File module: the system's only road to the file system.
//
// Callers use the File functions below. Each one packs its arguments into one Filestack::Request and
// hands it to the top layer of the Filestack, a stack of operation tables. A layer pushed on top of
// another takes over the operations it fills and inherits the rest. The system runs with a default
// layer at the bottom (every operation fails without an error code) and the POSIX layer above it.
// Paths are accepted with "\" or "/" separators.
//
// On failure a function returns false, 0 or null; the cause is in GetLastError() and, for the
// failures that have a text, on the thread's error stack (source 1).
//
// The file system is used as if it were case-insensitive: when a path does not exist exactly, each
// missing component is looked up ignoring ASCII case in its folder (the first match in directory
// order wins). A resource fork is addressed as "<file>/..namedfork/rsrc"; see FinderInfo.h for the
// Finder information.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarnwick {

namespace ErrorStack {
struct Record;
}

namespace File {

// 4 GiB: the first size that a 32-bit count cannot name.
constexpr uint64_t kFourGiB = uint64_t(1) << 32;

// Path types, as Exists() returns them.
enum PathType : uint32_t {
    kPathNone = 0,
    kPathFile = 1,  // anything that exists and is not a directory
    kPathDirectory = 2,
};

// Values of Info::attributes (by-path information only).
enum Attributes : uint32_t {
    kAttributeFile = 32,
    kAttributeDirectory = 64,
};

// File information.
struct Info {
    const char* name = nullptr;     // for a handle its path; null from the by-path query
    uint64_t size = 0;              // bytes
    uint32_t attributes = 0;        // kAttributeFile or kAttributeDirectory (by-path query only)
    uint64_t time = 0;              // modification time, nanoseconds since 2000-01-01 UTC
    uint64_t modificationTime = 0;  // the same value
    uint64_t reserved = 0;          // not filled
    uint32_t type = 0;              // PathType (path-type operation only)
    uint8_t regularFile = 0;        // 1 for a regular file (by-path query only)
    // Path-type operation asked to identify (Request::identify), for an entry that stands there:
    uint64_t identity = 0;    // its serial number in its file system
    uint8_t asWritten = 0;    // 1 when it stands under the name exactly as written
    uint8_t tradesNames = 0;  // 1 when its file system makes File::Exchange (else it fails)
};

// An open file. The open operation allocates it in one block together with its path; Close frees it.
struct Handle {
    int32_t descriptor;  // the POSIX file descriptor
    uint8_t infoValid;   // 1 while info matches the file; every write clears it
    Info info;           // size and times; info.name points at the path below
    const char* name;    // the path handed to the system (separators converted), for error texts
    // The path's characters follow the record in the same block.
};

// The bits of Open().
enum OpenFlags : uint32_t {
    kOpenRead = 0x1,
    kOpenWrite = 0x2,        // with kOpenRead: read and write; neither bit: error 8
    kOpenNoLock = 0x4,       // no effect: files are never locked
    kOpenUnused = 0x8,       // no effect
    kOpenNoCache = 0x40,     // keep this file's data out of the cache
    kOpenDeleteName = 0x80,  // remove the file's name right after it opened
    kOpenTruncate = 0x100,
    kOpenAtEnd = 0x200,  // position at the end after opening
    kOpenCreateOrTruncate = 0x400,
    kOpenExclusive = 0x800,  // fail when the file exists
    kOpenExisting = 0x1000,  // open an existing file only; without it a missing file is created
                             // (when writing) with permissions 0666 less the process mask, 0777
                             // for a program (IsProgramPath)
};

// Codes of the last error.
enum Error : int32_t {
    kErrorNone = 0,
    kErrorFileNotFound = 2,  // the path to open is a directory or cannot be examined; a copy's source does not open
    kErrorOpen = 4,          // open failed; a copy's destination does not open
    kErrorWrite = 6,         // a write wrote nothing
    kErrorEndOfFile = 7,     // a read reached the end of the file
    kErrorBadArgument = 8,   // bad argument, or a system call failed
    kErrorNotSupported = 9,  // operation not supported by the layer
    kErrorRange = 10,        // a range error in a stream unit
    kErrorPosixBase = 100,   // + errno: any other POSIX error of a read or a write
};

// Sources of error-stack records.
enum ErrorSource : uint32_t {
    kSourceFile = 1,        // the file system and the stream units
    kSourceArchive = 4,     // the archive library
    kSourceTransport = 21,  // the HTTP transport
};

// A Read() offset that reads at the current position (any offset negative as a signed number does).
constexpr uint64_t kCurrentPosition = ~uint64_t(0);

// Origins of SetEndOfFile() and the seek operation.
enum Whence : uint32_t {
    kFromStart = 0,
    kFromCurrent = 1,
    kFromEnd = 2,  // any other value means the end too
};

// The record given to enumeration callbacks.
struct EnumEntry {
    const char* folder;  // the folder as passed to the system
    const char* name;    // the entry's name
    void* context;       // the caller's pointer
    uint8_t isDirectory;
};

// Called once per entry; returning false stops the walk.
typedef bool (*EnumCallback)(EnumEntry* entry);

// --- Files -----------------------------------------------------------------------------------------

// Opens path with OpenFlags; the handle is stored only on success.
bool Open(const char* path, uint32_t flags, Handle** handle);
// Closes the file and frees the handle.
bool Close(Handle* handle);
// Reads up to *count bytes at offset (kCurrentPosition: at the current position). *count is set to 0
// first and to the bytes read on success. Reaching the end succeeds with a short count and leaves
// error 7 with its text.
bool Read(Handle* handle, void* buffer, uint64_t offset, uint32_t* count);
// True only when exactly count bytes were read.
bool ReadExact(Handle* handle, void* buffer, uint64_t offset, uint32_t count);
// Writes at the current position; *count gets the bytes written.
bool Write(Handle* handle, const void* buffer, uint32_t* count);
bool WriteBytes(Handle* handle, const void* buffer, uint32_t count);
// Writes count bytes of any size at the current position, in pieces a 32-bit count can name; false at
// the first piece that fails.
bool WriteAll(Handle* handle, const void* buffer, size_t count);
// Writes at offset; *count gets the bytes written.
bool WriteAt(Handle* handle, const void* buffer, uint64_t offset, uint32_t* count);
bool WriteBytesAt(Handle* handle, const void* buffer, uint64_t offset, uint32_t count);
// Forces the file's data to the disk.
bool Flush(Handle* handle);
// Starts writing the file's changed data to the disk and returns without waiting for it: a head
// start for a later Flush, which still waits. Nothing is durable through this call alone.
bool StartFlush(Handle* handle);
// Forces the entries of the folder (names made, moved or removed in it) to the disk.
bool SyncFolder(const char* path);
// Forces each file system that holds one of the paths to the disk, once however many of the paths
// it holds: the data and the entries of everything written to it by then, by anyone. One call for
// many files instead of a sync of each, which waits for the disk file by file. False when a path
// cannot be opened or a file system reports that something written to it since the last look
// failed to reach the disk (which may be another program's file).
bool SyncFileSystems(const char* const* paths, uint32_t count);
// Moves the position (Whence) and cuts or extends the file there.
bool SetEndOfFile(Handle* handle, uint64_t offset, uint32_t whence);
bool GetPosition(Handle* handle, uint64_t* position);
// The handle's information, refreshed when not valid. On failure a constant record whose size is
// all ones and whose other fields are 0.
const Info* GetHandleInfo(Handle* handle);

// --- Paths -----------------------------------------------------------------------------------------

// Size, times, attributes and regular-file flag of a path (links followed); copied out on success.
bool GetFileInfo(const char* path, Info* info);
// PathType of the path (links followed); 0 for a null path.
uint32_t Exists(const char* path);
bool FileExists(const char* path);
bool DirectoryExists(const char* path);
// True when the path is a file that cannot be opened for writing.
bool IsReadOnly(const char* path);
// True when the path starts with "/" or "\".
bool IsAbsolutePath(const char* path);
// Length of the root prefix: 1 for "/x", 14 for "/Volumes/Disk/x" and "/Volumes/Disk"; 0 on failure.
uint32_t GetRootLength(const char* path);
// Free bytes on the volume of the path or of its nearest existing parent; 0 on failure.
uint64_t GetFreeSpace(const char* path);
// The absolute form of path, with "./", "../" and "//" collapsed and, with resolveLinks, each
// component resolved. True when the result is not empty.
bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize, uint8_t resolveLinks);
// Creates the folder; with recursive, every missing component. True when it exists afterwards.
bool CreateDirectory(const char* path, uint8_t recursive);
// Removes an empty folder.
bool RemoveDirectory(const char* path);
// Deletes a file (a symbolic link itself, never its target) with its resource fork and Finder info.
bool Delete(const char* path);
// Moves a file or folder. Never replaces an existing destination. Across volumes a file is copied
// and a folder copied whole, then the source is removed.
bool Move(const char* from, const char* to);
// Trades the names of two files that both exist, in one step of the file system: each then stands
// under the other's name, with its resource fork and Finder information. Links count as files;
// folders are not for it. False, with nothing changed, where the file system cannot (a path-type
// question with Request::identify tells which can) or either is missing. A move operation: a layer
// sees it as one with Request::exchange set.
bool Exchange(const char* first, const char* second);
// Calls callback for each entry of the folder (not "." and "..", not the hidden resource-fork and
// Finder-info companions). Symbolic links are reported as what they point to; dangling ones are
// skipped. False when the folder does not open or the callback stopped the walk.
bool Enumerate(const char* path, void* context, EnumCallback callback);
// Like Enumerate, but reports every file first and then every folder, each in the folder's own
// order (never sorted).
bool EnumerateFilesFirst(const char* path, void* context, EnumCallback callback);
// Deletes the folder with everything in it. Symbolic links inside are removed, never entered; a path
// that is itself a link to a folder has the link removed. False (deleting nothing) when the path is not
// a folder; false when anything could not be removed (the walk still removes what it can). The flag
// has no effect.
bool RemoveDirectoryTree(const char* path, uint8_t flag);
bool SetWorkingDirectory(const char* path);

// Calls the top layer's shutdown hook and frees every layer. Afterwards every function fails.
void Shutdown();

// A run of calls on the creating thread that look at the file system's changes together. Each call
// otherwise reads the changes made since the last call (by anyone) before it resolves letter case;
// while a Batch lives, the calls on its thread read them at the first call that needs them and again
// every few hundred calls, and what they make or remove themselves counts at once. What other
// programs change meanwhile may count only some calls later. Meant for runs of creations, moves and
// deletes of names nothing else works on (an installation's working files), where reading the
// changes at every call costs more than the call.
class Batch {
public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

private:
    void* operation_;
};

// --- Errors ----------------------------------------------------------------------------------------

// The calling thread's last error (Error).
int32_t GetLastError();
void SetLastError(int32_t code);
// The head of the calling thread's error stack (null when empty).
ErrorStack::Record* GetErrorStack();
// Makes stack the thread's error stack, freeing the old one when it differs.
void SetErrorStack(ErrorStack::Record* stack);
// Pushes a record (text null for an empty text) onto the thread's error stack. Does not set the last
// error: the failing code sets both.
void PostError(int32_t code, const char* text, uint32_t source);
// A module flag that nothing sets (always false).
bool GetSpecialModeFlag();
// True when path ("\" or "/" separators) names a bundle's program: a file directly inside a folder
// "Contents/MacOS" (in any letter case). Only programs are made executable.
bool IsProgramPath(const char* path);

}  // namespace File

// --- The layer stack ---------------------------------------------------------------------------------

namespace Filestack {

struct Layer;
struct Request;

// An operation slot: takes the layer it was called through and the request; true on success.
typedef bool (*Slot)(Layer* layer, Request* request);

// Operation codes; a layer finds a request's slot by its code (SlotIndex).
enum Operation : uint32_t {
    kSetWorkingDirectory = 8,
    kClose = 12,
    kReserved = 16,  // no caller; the POSIX layer reports error 9
    kGetWorkingDirectory = 20,
    kEnumerate = 24,
    kPathType = 28,
    kFlush = 32,
    kFileInfo = 36,
    kFreeSpace = 40,
    kPosition = 44,
    kRootLength = 48,
    kIsAbsolute = 52,
    kIsReadOnly = 56,
    kAbsolutePath = 60,
    kCreateDirectory = 64,
    kMove = 68,
    kCopy = 72,
    kOpen = 76,
    kReadCurrent = 80,
    kRead = 84,
    kRemoveDirectory = 88,
    kNoCache = 92,
    kSetEndOfFile = 96,
    kSetTimes = 100,
    kSeek = 104,
    kDelete = 108,
    kWrite = 112,
    kWriteAt = 116,
    kShutdown = 120,
};

constexpr uint32_t kFirstOperation = 8;
constexpr uint32_t kSlotCount = 29;

// Index of an operation's slot in Layer::slots; kSlotCount for a code that names no slot.
constexpr uint32_t SlotIndex(uint32_t operation)
{
    return (operation < kFirstOperation || (operation - kFirstOperation) % 4 != 0 ||
            (operation - kFirstOperation) / 4 >= kSlotCount)
               ? kSlotCount
               : (operation - kFirstOperation) / 4;
}

// The table of one layer. Slots left null are filled from the layer below when it is pushed.
struct Layer {
    const void* id;  // identifies the layer (the address of its static table)
    Layer* next;     // the next lower layer; null for the bottom layer
    Slot slots[kSlotCount];
};

// Request::timeFlags bit: set the modification time.
constexpr uint32_t kTimeModification = 0x10;
// Request::mode bit of the no-cache switch: on.
constexpr uint32_t kNoCacheOn = 0x40;
// Request::mode bit of flush on a file: start writing, do not wait.
constexpr uint32_t kFlushStartOnly = 0x1;
// Request::mode bit of a flush: the file systems holding the paths in context (const char* const*,
// count of them; path is the first), not one file or folder.
constexpr uint32_t kFlushFileSystems = 0x2;

// One request record. Each operation reads and writes only its own fields.
struct Request {
    uint32_t operation = 0;
    const char* path = nullptr;             // the path operated on
    const char* secondPath = nullptr;       // destination of move and copy
    File::Handle* handle = nullptr;         // the file operated on; output of open
    File::Info* info = &inlineInfo;         // the inline record below, or a handle's record
    File::Info inlineInfo;                  // storage for info results
    uint32_t timeFlags = 0;                 // set times: kTimeModification
    uint32_t mode = 0;                      // open: File::OpenFlags; no-cache switch: kNoCacheOn;
                                            // flush: kFlushStartOnly, kFlushFileSystems
    void* buffer = nullptr;                 // read and write data
    uint32_t count = 0;                     // read and write: bytes asked for in, bytes done out
    uint64_t offset = 0;                    // read, write and seek offset; results of position,
                                            // free space, root length
    uint32_t whence = 0;                    // seek origin (File::Whence)
    char* outBuffer = nullptr;              // text results (working directory, absolute path)
    uint32_t outSize = 0;                   // size of outBuffer
    uint8_t recursive = 0;                  // create directory: every missing component
    uint8_t resolveLinks = 0;               // absolute path: resolve each component
    void* context = nullptr;                // enumerate: passed to the callback; flush of file
                                            // systems: the paths
    File::EnumCallback callback = nullptr;  // enumerate: called per entry
    uint8_t overwrite = 0;                  // copy: the destination may exist
    uint8_t noFollowLinks = 0;              // enumerate and path type: a symbolic link is an entry
                                            // of its own (a file), never what it points to; used
                                            // by the walks that delete
    uint8_t exchange = 0;                   // move: the two paths trade names (File::Exchange)
    uint8_t identify = 0;                   // path type: fill identity, asWritten and tradesNames

    explicit Request(uint32_t op) : operation(op) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

// The set-up slot: builds the stack on first use (default layer, then the POSIX layer) and
// dispatches the request that started it through the new top.
bool Initialize(Layer* layer, Request* request);
// Copies table onto the heap, links it above the current top, makes it the top and fills its empty
// slots from the layer below.
void Push(const Layer* table);
// Fills each empty slot of layer with the slot of the layer directly below.
void Resolve(Layer* layer);
// The current top layer: the set-up layer before first use, null after File::Shutdown.
Layer* GetTop();
// Calls the slot of request->operation in the top layer. False (error 9 for a code that names no
// slot) when there is no such slot or no layer.
bool Dispatch(Request* request);
// The bottom layer's table: every operation returns false without an error; the shutdown hook true.
const Layer* GetDefaultLayer();

}  // namespace Filestack
}  // namespace Tarnwick
