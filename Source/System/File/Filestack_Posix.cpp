// The POSIX layer's shared helpers and its table; its operations live in the Filestack_Posix*.cpp beside it.
#include "Source/System/File/Filestack_Posix.h"
#include "Source/System/File/Filestack_PosixInternal.h"

#include "Source/System/Time/Time.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace Tarnwick {
namespace Posix {

using Filestack::Layer;
using Filestack::Request;

namespace Detail {

// The result is false whatever the code, so an operation can record its error and leave in one
// statement, as in return Fail(code). Nothing goes on the error stack here.
bool Fail(int32_t code)
{
    File::SetLastError(code);
    return false;
}

// Sets the code and posts the text, format holding one %s for the path.
bool FailWithText(int32_t code, const char* format, const char* path)
{
    // With a null buffer and size 0, snprintf only measures: it returns the length without the
    // terminator, so a path of any length fits. A negative result leaves the string empty.
    int length = snprintf(nullptr, 0, format, path);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null: 20
    // characters are written as 21 bytes.
    snprintf(&text[0], text.size() + 1, format, path);
    File::SetLastError(code);
    File::PostError(code, text.c_str(), File::kSourceFile);
    return false;
}

// Runs an inner operation through the top layer, so that a layer above this one sees it too.
bool Inner(Request* request) { return Filestack::Dispatch(request); }

// A failed request and a path where nothing stands both give kPathNone; the caller cannot tell
// them apart by the result.
uint32_t InnerPathType(const char* path, bool noFollow)
{
    Request request(Filestack::kPathType);
    request.path = path;
    request.noFollowLinks = noFollow ? 1 : 0;
    if (!Inner(&request)) return File::kPathNone;
    return request.info->type;
}

// On success the caller owns the handle and must give it to InnerClose; on failure *handle keeps
// its old value.
bool InnerOpen(const char* path, uint32_t mode, File::Handle** handle)
{
    Request request(Filestack::kOpen);
    request.path = path;
    request.mode = mode;
    if (!Inner(&request)) return false;
    *handle = request.handle;
    return true;
}

// The handle is freed by the close, so it must not be used afterwards. The result of the close is
// dropped.
void InnerClose(File::Handle* handle)
{
    Request request(Filestack::kClose);
    request.handle = handle;
    Inner(&request);
}

// The inner request may set an error of its own. Callers that delete to clean up after a failure,
// such as CopyBytes, therefore save the last error first and put it back.
bool InnerDelete(const char* path)
{
    Request request(Filestack::kDelete);
    request.path = path;
    return Inner(&request);
}

// Without overwrite the destination is opened exclusively, so a copy onto an existing file fails.
bool InnerCopy(const char* from, const char* to, bool overwrite)
{
    Request request(Filestack::kCopy);
    request.path = from;
    request.secondPath = to;
    request.overwrite = overwrite ? 1 : 0;
    return Inner(&request);
}

// File times from the system's seconds. Times outside what the Time module's Unix conversion takes
// (before 1970, after 2106) are held at its limits.
Time::Value FromSystemTime(time_t seconds)
{
    // This test must come before the unsigned cast below: -1 would turn into a huge number there
    // and be held at the upper limit instead of the lower one.
    if (seconds <= 0) return Time::FromUnixTime(0);
    // Without this limit the 32-bit cast would wrap: 4294967296 seconds would become 0.
    if (static_cast<unsigned long long>(seconds) > UINT32_MAX) return Time::FromUnixTime(UINT32_MAX);
    return Time::FromUnixTime(static_cast<uint32_t>(seconds));
}

// Only the size and the two times are written; the caller sets the other fields. The times come
// from whole seconds, so fractions of a second are lost.
void FillTimes(File::Info* info, const struct stat& st)
{
    info->size = static_cast<uint64_t>(st.st_size);
    info->time = FromSystemTime(st.st_mtime);
    info->modificationTime = info->time;
}

// The first character always stays, so the root survives: "/a//" gives "/a" and "//" gives "/".
// Only "/" counts, so "\" must be converted beforehand.
std::string WithoutTrailingSeparators(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    return path.substr(0, end);
}

// Adds a separator only where one is lacking: "/a" and "b" give "/a/b", "/" and "b" give "/b". An
// empty folder also gives "/b", a path at the root.
std::string JoinPath(const std::string& folder, const char* name)
{
    std::string joined = folder;
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined + name;
}

}  // namespace Detail

namespace {

using namespace Detail;

// Filling this slot keeps the default layer's from being inherited, which would fail without
// setting a code.
bool Reserved(Layer*, Request*) { return Fail(File::kErrorNotSupported); }

bool ShutdownHook(Layer*, Request*) { return true; }

// A constant made before any code runs, so that a File call from another file's start-up code finds it.
constexpr Layer MakePosixLayer(const void* id)
{
    // The braces set every slot to null, the mark by which Resolve knows a slot to fill from the
    // layer below.
    Layer table{};
    table.id = id;
    table.next = nullptr;
    // Slots are placed by code, not by order: 8 gives index 0, 12 gives 1 and 120 gives 28, the
    // last of the 29.
    table.slots[Filestack::SlotIndex(Filestack::kSetWorkingDirectory)] = SetWorkingDirectory;
    table.slots[Filestack::SlotIndex(Filestack::kClose)] = Close;
    table.slots[Filestack::SlotIndex(Filestack::kReserved)] = Reserved;
    table.slots[Filestack::SlotIndex(Filestack::kGetWorkingDirectory)] = GetWorkingDirectory;
    table.slots[Filestack::SlotIndex(Filestack::kEnumerate)] = Enumerate;
    table.slots[Filestack::SlotIndex(Filestack::kPathType)] = PathType;
    table.slots[Filestack::SlotIndex(Filestack::kFlush)] = Flush;
    table.slots[Filestack::SlotIndex(Filestack::kFileInfo)] = FileInfo;
    table.slots[Filestack::SlotIndex(Filestack::kFreeSpace)] = FreeSpace;
    table.slots[Filestack::SlotIndex(Filestack::kPosition)] = Position;
    table.slots[Filestack::SlotIndex(Filestack::kRootLength)] = RootLength;
    table.slots[Filestack::SlotIndex(Filestack::kIsAbsolute)] = IsAbsolute;
    table.slots[Filestack::SlotIndex(Filestack::kIsReadOnly)] = IsReadOnly;
    table.slots[Filestack::SlotIndex(Filestack::kAbsolutePath)] = AbsolutePath;
    table.slots[Filestack::SlotIndex(Filestack::kCreateDirectory)] = CreateDirectory;
    table.slots[Filestack::SlotIndex(Filestack::kMove)] = Move;
    table.slots[Filestack::SlotIndex(Filestack::kCopy)] = Copy;
    table.slots[Filestack::SlotIndex(Filestack::kOpen)] = Open;
    table.slots[Filestack::SlotIndex(Filestack::kReadCurrent)] = ReadCurrent;
    table.slots[Filestack::SlotIndex(Filestack::kRead)] = Read;
    table.slots[Filestack::SlotIndex(Filestack::kRemoveDirectory)] = RemoveDirectory;
    table.slots[Filestack::SlotIndex(Filestack::kNoCache)] = NoCache;
    table.slots[Filestack::SlotIndex(Filestack::kSetEndOfFile)] = SetEndOfFile;
    table.slots[Filestack::SlotIndex(Filestack::kSetTimes)] = SetTimes;
    table.slots[Filestack::SlotIndex(Filestack::kSeek)] = Seek;
    table.slots[Filestack::SlotIndex(Filestack::kDelete)] = Delete;
    table.slots[Filestack::SlotIndex(Filestack::kWrite)] = Write;
    table.slots[Filestack::SlotIndex(Filestack::kWriteAt)] = WriteAt;
    table.slots[Filestack::SlotIndex(Filestack::kShutdown)] = ShutdownHook;
    return table;
}

// The table's own address serves as its id. It stays the same in the heap copy that Push makes, so
// the copy can still be recognised.
constexpr Layer kPosixLayer = MakePosixLayer(&kPosixLayer);

}  // namespace

const Layer* GetLayer() { return &kPosixLayer; }

}  // namespace Posix
}  // namespace Tarnwick
