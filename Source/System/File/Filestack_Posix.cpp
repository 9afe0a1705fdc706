#include "Source/System/File/Filestack_Posix.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/File/FinderInfo.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/Time.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Tarnwick {
namespace Posix {

using Filestack::Layer;
using Filestack::Request;
using String::IsSeparator;

namespace {

// Copies go in pieces of at most this many bytes.
constexpr uint32_t kCopyChunk = 0xA00000;

bool Fail(int32_t code) {
    File::SetLastError(code);
    return false;
}

// Sets the code and posts the text, format holding one %s for the path.
bool FailWithText(int32_t code, const char* format, const char* path) {
    int length = snprintf(nullptr, 0, format, path);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    snprintf(&text[0], text.size() + 1, format, path);
    File::SetLastError(code);
    File::PostError(code, text.c_str(), File::kSourceFile);
    return false;
}

// Runs an inner operation through the top layer, so that a layer above this one sees it too.
bool Inner(Request* request) {
    return Filestack::Dispatch(request);
}

uint32_t InnerPathType(const char* path, bool noFollow = false) {
    Request request(Filestack::kPathType);
    request.path = path;
    request.noFollowLinks = noFollow ? 1 : 0;
    if (!Inner(&request))
        return File::kPathNone;
    return request.info->type;
}

bool InnerOpen(const char* path, uint32_t mode, File::Handle** handle) {
    Request request(Filestack::kOpen);
    request.path = path;
    request.mode = mode;
    if (!Inner(&request))
        return false;
    *handle = request.handle;
    return true;
}

void InnerClose(File::Handle* handle) {
    Request request(Filestack::kClose);
    request.handle = handle;
    Inner(&request);
}

bool InnerDelete(const char* path) {
    Request request(Filestack::kDelete);
    request.path = path;
    return Inner(&request);
}

bool InnerCopy(const char* from, const char* to, bool overwrite) {
    Request request(Filestack::kCopy);
    request.path = from;
    request.secondPath = to;
    request.overwrite = overwrite ? 1 : 0;
    return Inner(&request);
}

// File times from the system's seconds. Times outside what the Time module's Unix conversion takes
// (before 1970, after 2106) are held at its limits.
Time::Value FromSystemTime(time_t seconds) {
    if (seconds <= 0)
        return Time::FromUnixTime(0);
    if (static_cast<unsigned long long>(seconds) > UINT32_MAX)
        return Time::FromUnixTime(UINT32_MAX);
    return Time::FromUnixTime(static_cast<uint32_t>(seconds));
}

void FillTimes(File::Info* info, const struct stat& st) {
    info->size = static_cast<uint64_t>(st.st_size);
    info->time = FromSystemTime(st.st_mtime);
    info->modificationTime = info->time;
}

std::string WithoutTrailingSeparators(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    return path.substr(0, end);
}

std::string JoinPath(const std::string& folder, const char* name) {
    std::string joined = folder;
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    return joined + name;
}

// --- Reads and writes -----------------------------------------------------------------------------

bool ReadFully(File::Handle* handle, void* buffer, uint64_t offset, uint32_t* count) {
    if (!count || *count == 0)
        return true;
    if (!handle || !buffer)
        return Fail(File::kErrorBadArgument);
    bool positioned = static_cast<int64_t>(offset) >= 0;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < *count) {
        ssize_t got = positioned ? pread(handle->descriptor, bytes + done, *count - done, static_cast<off_t>(offset))
                                 : read(handle->descriptor, bytes + done, *count - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0) {
            *count = done;
            FailWithText(File::kErrorEndOfFile, "Posix Read - End of File - %s", handle->name);
            return true;
        }
        if (got < 0) {
            *count = done;
            return FailWithText(File::kErrorPosixBase + errno, "Posix Read - %s", handle->name);
        }
        done += static_cast<uint32_t>(got);
        if (positioned)
            offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool WriteFully(File::Handle* handle, const void* buffer, uint64_t offset, uint32_t* count) {
    if (!count || *count == 0)
        return true;
    if (!handle || !buffer)
        return Fail(File::kErrorBadArgument);
    handle->infoValid = 0;
    bool positioned = static_cast<int64_t>(offset) >= 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < *count) {
        ssize_t put = positioned ? pwrite(handle->descriptor, bytes + done, *count - done, static_cast<off_t>(offset))
                                 : write(handle->descriptor, bytes + done, *count - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0) {
            FailWithText(File::kErrorWrite, "Posix Write - %s", handle->name);
            break;
        }
        if (put < 0) {
            FailWithText(File::kErrorPosixBase + errno, "Posix Write - %s", handle->name);
            break;
        }
        done += static_cast<uint32_t>(put);
        if (positioned)
            offset += static_cast<uint64_t>(put);
    }
    bool all = done == *count;
    *count = done;
    return all;
}

// --- Open -------------------------------------------------------------------------------------------

bool Open(Layer*, Request* request) {
    if (!request->path)
        return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    std::string shown = path.IsValid() ? path.Display() : Path::ToForwardSlashes(request->path);
    uint32_t mode = request->mode;
    bool reading = mode & File::kOpenRead;
    bool writing = mode & File::kOpenWrite;
    int flags;
    if (reading && writing)
        flags = O_RDWR;
    else if (reading)
        flags = O_RDONLY;
    else if (writing)
        flags = O_WRONLY;
    else
        return FailWithText(File::kErrorBadArgument, "Posix Open - Bad file mode - %s", shown.c_str());
    if (!path.IsValid())
        return FailWithText(File::kErrorOpen, "Posix Open - %s", shown.c_str());

    // Creating and truncating are writes: an open for reading never makes or empties a file.
    if (writing) {
        // A file's fork exists as long as the file does, so its companion is made when first written.
        if (path.IsFork() && !(mode & File::kOpenExclusive))
            flags |= O_CREAT;
        if (mode & File::kOpenTruncate)
            flags |= O_TRUNC;
        if (!(mode & File::kOpenExisting))
            flags |= O_CREAT;
        if (mode & File::kOpenExclusive)
            flags |= O_EXCL;
        if (mode & File::kOpenCreateOrTruncate)
            flags |= O_CREAT | O_TRUNC;
    }
    // Not blocking keeps a FIFO or device without a partner from hanging the open; the flag is taken
    // off again below for anything that is not a regular file.
    flags |= O_CLOEXEC | O_NONBLOCK;

    const char* target = path.c_str();
    if (path.IsFork()) {
        // A fork exists exactly when its file does; a file without a companion has an empty fork.
        struct stat data;
        if (stat(path.DataFile().c_str(), &data) != 0 || S_ISDIR(data.st_mode))
            return FailWithText(File::kErrorOpen, "Posix Open - %s", shown.c_str());
        struct stat companion;
        if (!writing && lstat(target, &companion) != 0)
            target = "/dev/null";
    }

    int fd;
    do
        fd = open(target, flags, File::IsProgramPath(target) ? 0777 : 0666);
    while (fd < 0 && errno == EINTR);
    // The system's errno is passed on, as reads and writes pass theirs: why the file did not open (not
    // there, no permission, no space, an I/O error) is what a message about it must say.
    if (fd < 0)
        return FailWithText(File::kErrorPosixBase + errno, "Posix Open - %s", shown.c_str());

    if (mode & File::kOpenAtEnd)
        lseek(fd, 0, SEEK_END);

    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return FailWithText(File::kErrorFileNotFound, "Posix Read - File not found - %s", shown.c_str());
    }
    if (!S_ISREG(st.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    if (mode & File::kOpenNoCache)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if ((mode & File::kOpenDeleteName) && target == path.c_str())
        unlink(target);

    File::Handle* handle = static_cast<File::Handle*>(Memory::Allocate(
        sizeof(File::Handle) + shown.size() + 1, Memory::kZeroFill, __FILE__, __LINE__, "File::Handle"));
    char* name = reinterpret_cast<char*>(handle + 1);
    memcpy(name, shown.c_str(), shown.size() + 1);
    handle->descriptor = fd;
    handle->name = name;
    handle->info.name = name;
    FillTimes(&handle->info, st);
    handle->infoValid = 1;
    request->handle = handle;
    return true;
}

bool Close(Layer*, Request* request) {
    File::Handle* handle = request->handle;
    if (!handle)
        return Fail(File::kErrorBadArgument);
    close(handle->descriptor);
    Memory::FreeSimple(handle);
    return true;
}

bool Read(Layer*, Request* request) {
    return ReadFully(request->handle, request->buffer, request->offset, &request->count);
}

bool ReadCurrent(Layer*, Request* request) {
    return ReadFully(request->handle, request->buffer, File::kCurrentPosition, &request->count);
}

bool Write(Layer*, Request* request) {
    return WriteFully(request->handle, request->buffer, File::kCurrentPosition, &request->count);
}

bool WriteAt(Layer*, Request* request) {
    return WriteFully(request->handle, request->buffer, request->offset, &request->count);
}

// Syncs each file system holding one of the paths once (syncfs), told apart by device.
bool FlushFileSystems(Request* request) {
    const char* const* paths = static_cast<const char* const*>(request->context);
    if (!paths)
        return Fail(File::kErrorBadArgument);
    std::vector<dev_t> done;
    int32_t failure = File::kErrorNone;
    for (uint32_t i = 0; i < request->count; ++i) {
        NativePath path(paths[i]);
        if (!path.IsValid()) {
            failure = File::kErrorBadArgument;
            continue;
        }
        int fd;
        do
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            failure = File::kErrorPosixBase + errno;
            if (fd >= 0)
                close(fd);
            continue;
        }
        if (std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
            done.push_back(st.st_dev);
            if (syncfs(fd) != 0)
                failure = File::kErrorPosixBase + errno;
        }
        close(fd);
    }
    return failure == File::kErrorNone || Fail(failure);
}

bool Flush(Layer*, Request* request) {
    if (request->mode & Filestack::kFlushFileSystems)
        return FlushFileSystems(request);
    if (!request->handle && request->path) {
        // A folder: its entries reach the disk through a descriptor of the folder itself.
        NativePath path(request->path);
        if (!path.IsValid())
            return Fail(File::kErrorBadArgument);
        int fd;
        do
            fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return Fail(File::kErrorOpen);
        const bool synced = fsync(fd) == 0;
        close(fd);
        return synced || Fail(File::kErrorBadArgument);
    }
    if (!request->handle)
        return false;
    if (request->mode & Filestack::kFlushStartOnly)
        return sync_file_range(request->handle->descriptor, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ||
               Fail(File::kErrorBadArgument);
    return fsync(request->handle->descriptor) == 0;
}

bool NoCache(Layer*, Request* request) {
    if (!request->handle)
        return false;
    Request flush(Filestack::kFlush);
    flush.handle = request->handle;
    Inner(&flush);
    int advice = (request->mode & Filestack::kNoCacheOn) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(request->handle->descriptor, 0, 0, advice) == 0;
}

bool Position(Layer*, Request* request) {
    if (!request->handle)
        return Fail(File::kErrorBadArgument);
    off_t position = lseek(request->handle->descriptor, 0, SEEK_CUR);
    if (position < 0)
        return Fail(File::kErrorBadArgument);
    request->offset = static_cast<uint64_t>(position);
    return true;
}

bool Seek(Layer*, Request* request) {
    if (!request->handle)
        return Fail(File::kErrorBadArgument);
    int whence = request->whence == File::kFromStart ? SEEK_SET
                 : request->whence == File::kFromCurrent ? SEEK_CUR
                                                         : SEEK_END;
    off_t position = lseek(request->handle->descriptor, static_cast<off_t>(request->offset), whence);
    if (position < 0)
        return Fail(File::kErrorBadArgument);
    request->offset = static_cast<uint64_t>(position);
    return true;
}

bool SetEndOfFile(Layer*, Request* request) {
    File::Handle* handle = request->handle;
    if (!handle)
        return Fail(File::kErrorBadArgument);
    Request seek(Filestack::kSeek);
    seek.handle = handle;
    seek.offset = request->offset;
    seek.whence = request->whence;
    if (!Inner(&seek))
        return Fail(File::kErrorBadArgument);
    uint64_t position = 0;
    if (!File::GetPosition(handle, &position))
        return Fail(File::kErrorBadArgument);
    request->offset = position;
    handle->infoValid = 0;
    if (ftruncate(handle->descriptor, static_cast<off_t>(position)) != 0)
        return Fail(File::kErrorBadArgument);
    return true;
}

bool SetTimes(Layer*, Request* request) {
    File::Handle* handle = request->handle;
    if (!handle)
        return Fail(File::kErrorBadArgument);
    if (request->timeFlags & Filestack::kTimeModification) {
        Time::Value value = request->info->modificationTime;
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(Time::ToUnixTime(value));
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(handle->descriptor, times) != 0)
            return Fail(File::kErrorBadArgument);
        handle->info.modificationTime = value;
        request->timeFlags &= ~Filestack::kTimeModification;
    }
    return request->timeFlags == 0;
}

// --- Paths ------------------------------------------------------------------------------------------

bool SetWorkingDirectory(Layer*, Request* request) {
    if (!request->path)
        return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    return chdir(path.c_str()) == 0;
}

bool GetWorkingDirectory(Layer*, Request* request) {
    if (!request->outBuffer || request->outSize == 0)
        return Fail(File::kErrorBadArgument);
    request->outBuffer[0] = 0;
    return getcwd(request->outBuffer, request->outSize) != nullptr;
}

// The PathType of a path: one resolution, and a second call only for a link followed or a name
// matched in another case.
uint32_t TypeOfPath(const char* rawPath, bool noFollowLinks) {
    if (!rawPath)
        return File::kPathNone;
    NativePath path(rawPath);
    if (!path.IsValid())
        return File::kPathNone;
    // The resolution has looked already: a path missing in every letter case, or an entry that is
    // not a link, needs no second call.
    if (path.found() == NativePath::kMissing)
        return File::kPathNone;
    struct stat st;
    bool found;
    if (path.found() == NativePath::kPresent && (noFollowLinks || !S_ISLNK(path.lstatOf().st_mode))) {
        st = path.lstatOf();
        found = true;
    } else {
        found = noFollowLinks ? lstat(path.c_str(), &st) == 0 : stat(path.c_str(), &st) == 0;
    }
    if (!found && path.IsFork()) {
        struct stat data;
        return stat(path.DataFile().c_str(), &data) == 0 && !S_ISDIR(data.st_mode) ? File::kPathFile : File::kPathNone;
    }
    if (!found)
        return File::kPathNone;
    return S_ISDIR(st.st_mode) ? File::kPathDirectory : File::kPathFile;
}

bool PathType(Layer*, Request* request) {
    request->info->type = TypeOfPath(request->path, request->noFollowLinks != 0);
    return true;
}

bool FileInfo(Layer*, Request* request) {
    if (request->path) {
        NativePath path(request->path);
        struct stat st;
        if (!path.IsValid())
            return Fail(File::kErrorBadArgument);
        bool known = path.found() == NativePath::kPresent && !S_ISLNK(path.lstatOf().st_mode);
        if (known)
            st = path.lstatOf();
        if (!known && (path.found() == NativePath::kMissing || stat(path.c_str(), &st) != 0)) {
            // A file without a companion has an empty resource fork with the file's times.
            if (!path.IsFork() || stat(path.DataFile().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                return Fail(File::kErrorBadArgument);
            st.st_size = 0;
        }
        File::Info* info = request->info;
        FillTimes(info, st);
        info->attributes = S_ISDIR(st.st_mode) ? File::kAttributeDirectory : File::kAttributeFile;
        info->regularFile = S_ISREG(st.st_mode) ? 1 : 0;
        return true;
    }
    File::Handle* handle = request->handle;
    if (!handle)
        return Fail(File::kErrorBadArgument);
    if (!handle->infoValid) {
        struct stat st;
        if (fstat(handle->descriptor, &st) == 0) {
            FillTimes(&handle->info, st);
            handle->infoValid = 1;
        } else {
            File::SetLastError(File::kErrorBadArgument);
        }
    }
    request->info = &handle->info;
    return handle->infoValid != 0;
}

bool FreeSpace(Layer*, Request* request) {
    if (!request->path || !request->path[0])
        return Fail(File::kErrorBadArgument);
    std::string text = NativePath(request->path).str();
    for (;;) {
        struct statvfs st;
        if (statvfs(text.c_str(), &st) == 0) {
            request->offset = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
            return true;
        }
        size_t slash = text.rfind('/');
        if (slash == std::string::npos || text == "/")
            return Fail(File::kErrorBadArgument);
        // "/missing" goes on with "/", not with an empty text.
        text.resize(slash == 0 ? 1 : slash);
    }
}

bool RootLength(Layer*, Request* request) {
    const char* path = request->path;
    request->offset = 0;
    if (!path || !IsSeparator(path[0]))
        return true;
    request->offset = 1;
    static const char kVolumes[] = "volumes";
    if (!String::EqualNI(path + 1, kVolumes, 7))
        return true;
    if (!IsSeparator(path[8]))
        return true;
    size_t i = 9;
    while (path[i] && !IsSeparator(path[i]))
        ++i;
    // The root runs through the separator that ends the volume name; a name that ends the path counts
    // the terminating character too.
    request->offset = i + 1;
    return true;
}

bool IsAbsolute(Layer*, Request* request) {
    return request->path && IsSeparator(request->path[0]);
}

bool IsReadOnly(Layer*, Request* request) {
    // The type from this layer's own look, not a request of its own: the check costs one resolution
    // of the path besides the open.
    if (request->path && TypeOfPath(request->path, false) == File::kPathFile) {
        File::Handle* handle = nullptr;
        if (!InnerOpen(request->path, File::kOpenExisting | File::kOpenWrite | File::kOpenUnused, &handle)) {
            // Only a refusal makes the file read-only. An open that failed for a cause passed on as an
            // errno (no space, an I/O error) says nothing of the file's permissions: the write that
            // follows reports that cause itself.
            const int32_t code = File::GetLastError();
            const int cause = code - File::kErrorPosixBase;
            return code <= File::kErrorPosixBase || cause == EACCES || cause == EPERM || cause == EROFS;
        }
        InnerClose(handle);
    }
    return Fail(File::kErrorBadArgument);
}

// Collapses "./", "../" and empty components of an absolute "/" path.
void Collapse(std::string& text) {
    size_t i = text.find('/');
    while (i != std::string::npos && i < text.size()) {
        if (text.compare(i + 1, 2, "./") == 0) {
            text.erase(i + 1, 2);
            continue;
        }
        if (text.compare(i + 1, 3, "../") == 0 && i > 0) {
            size_t before = text.rfind('/', i - 1);
            if (before != std::string::npos) {
                std::string component = text.substr(before + 1, i - before - 1);
                if (component != "..") {
                    text.erase(before, i + 3 - before);
                    i = before;
                    continue;
                }
            }
        }
        if (i + 1 < text.size() && text[i + 1] == '/' && i > 0) {
            text.erase(i, 1);
            continue;
        }
        i = text.find('/', i + 1);
    }
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0)
        text.pop_back();
}

// The path with every link resolved, as the kernel finds it: one open of the path itself and one
// look at what it opened, however deep the path; empty when it does not resolve.
std::string RealPath(const std::string& path) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char opened[64];
    snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
    std::vector<char> target(PATH_MAX + 1);
    ssize_t length = readlink(opened, target.data(), target.size() - 1);
    close(fd);
    if (length > 0 && static_cast<size_t>(length) < target.size() - 1 && target[0] == '/')
        return std::string(target.data(), static_cast<size_t>(length));
    // Without the process file system the library walks the path itself.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Resolves the longest leading part of the text that exists; the components after it stay as
// written (nothing below a missing component can exist). A separator that followed the resolved
// part stays.
std::string ResolveLinks(const std::string& text) {
    size_t rootEnd = text.find_first_not_of('/');
    if (rootEnd == std::string::npos)
        return text;
    // Component ends, the last first: the whole text, then each shorter prefix.
    for (size_t end = text.size(); end > rootEnd;) {
        size_t cut = end;
        while (cut > rootEnd && text[cut - 1] == '/')
            --cut;
        std::string prefix = text.substr(0, cut) + (cut < text.size() ? "/" : "");
        std::string resolved = RealPath(prefix);
        if (!resolved.empty()) {
            if (cut < text.size() && resolved.back() != '/')
                resolved += '/';
            size_t rest = cut < text.size() ? cut + 1 : cut;
            return resolved + text.substr(std::min(rest, text.size()));
        }
        size_t slash = text.rfind('/', cut - 1);
        if (slash == std::string::npos || slash < rootEnd)
            break;
        end = slash + 1;
    }
    return text;
}

bool AbsolutePath(Layer*, Request* request) {
    if (!request->path || !request->outBuffer || request->outSize == 0)
        return Fail(File::kErrorBadArgument);
    std::string text;
    Request absolute(Filestack::kIsAbsolute);
    absolute.path = request->path;
    if (!Inner(&absolute)) {
        std::vector<char> directory(std::max<uint32_t>(request->outSize, PATH_MAX));
        Request working(Filestack::kGetWorkingDirectory);
        working.outBuffer = directory.data();
        working.outSize = static_cast<uint32_t>(directory.size());
        if (Inner(&working))
            text = directory.data();
        text += '/';
    }
    text += Path::ToForwardSlashes(request->path);
    Collapse(text);
    if (request->resolveLinks)
        text = ResolveLinks(text);
    // A cut path names another file: refuse what does not fit.
    if (text.size() >= request->outSize)
        return Fail(File::kErrorBadArgument);
    memcpy(request->outBuffer, text.c_str(), text.size() + 1);
    return !text.empty();
}

bool CreateDirectory(Layer*, Request* request) {
    if (!request->path)
        return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    if (!path.IsValid() || path.str().empty())
        return Fail(File::kErrorBadArgument);
    const std::string& text = path.str();
    if (!request->recursive) {
        if (InnerPathType(text.c_str()) == File::kPathDirectory)
            return true;
        return mkdir(text.c_str(), 0777) == 0;
    }
    for (size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
        std::string prefix = end == std::string::npos ? text : text.substr(0, end + 1);
        if (InnerPathType(prefix.c_str()) != File::kPathDirectory) {
            // Another process may make the same folder meanwhile; that is as good as making it.
            if (mkdir(prefix.c_str(), 0777) != 0 &&
                !(errno == EEXIST && InnerPathType(prefix.c_str()) == File::kPathDirectory))
                return Fail(File::kErrorBadArgument);
        }
        if (end == std::string::npos || end + 1 >= text.size())
            return true;
    }
}

bool RemoveDirectory(Layer*, Request* request) {
    if (!request->path)
        return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    if (rmdir(path.c_str()) != 0)
        return false;
    NoteVacated(path.str());
    RemoveCompanions(path.str());
    return true;
}

bool Delete(Layer*, Request* request) {
    if (!request->path)
        return false;
    NativePath path(request->path);
    if (!path.IsValid() || unlink(path.c_str()) != 0)
        return false;
    if (!path.IsFork()) {
        NoteVacated(path.str());
        RemoveCompanions(path.str());
    }
    return true;
}

// --- Enumerate --------------------------------------------------------------------------------------

bool Enumerate(Layer*, Request* request) {
    std::string folder = request->path ? NativePath(request->path).str() : std::string();
    DIR* dir = nullptr;
    if (request->path) {
        if (request->noFollowLinks) {
            // The walks that delete must never be led out of the tree: a link is not entered even when
            // it is the folder asked for (a trailing separator would make the kernel follow it).
            int fd = open(WithoutTrailingSeparators(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && !(dir = fdopendir(fd)))
                close(fd);
        } else {
            dir = opendir(folder.c_str());
        }
    }
    if (!dir) {
        Debug::Printf(Debug::Print, "failed to open %s\n", folder.c_str());
        return Fail(File::kErrorBadArgument);
    }
    bool result = true;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name) || IsHiddenCompanion(dirfd(dir), name))
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        uint8_t isDirectory;
        if (type == DT_REG) {
            isDirectory = 0;
        } else if (type == DT_DIR) {
            isDirectory = 1;
        } else if (request->noFollowLinks) {
            // Links and special files are entries of their own to a walk that deletes.
            isDirectory = 0;
        } else if (type == DT_LNK) {
            char resolved[PATH_MAX];
            if (!realpath(JoinPath(folder, name).c_str(), resolved))
                continue;
            uint32_t target = InnerPathType(resolved);
            if (target == File::kPathNone)
                continue;
            isDirectory = target == File::kPathDirectory ? 1 : 0;
        } else {
            continue;
        }
        File::EnumEntry report{folder.c_str(), name, request->context, isDirectory};
        if (!request->callback || !request->callback(&report)) {
            result = false;
            break;
        }
    }
    closedir(dir);
    return result;
}

// --- Copy and move ----------------------------------------------------------------------------------

// Copies the bytes of one file (or fork) to a new one; the destination is deleted when anything fails.
bool CopyBytes(const std::string& from, const std::string& to, bool overwrite) {
    File::Handle* source = nullptr;
    if (!InnerOpen(from.c_str(), File::kOpenExisting | File::kOpenRead, &source))
        return Fail(File::kErrorFileNotFound);
    File::Handle* destination = nullptr;
    uint32_t mode = overwrite ? File::kOpenCreateOrTruncate | File::kOpenWrite
                              : File::kOpenCreateOrTruncate | File::kOpenExclusive | File::kOpenWrite;
    if (!InnerOpen(to.c_str(), mode, &destination)) {
        InnerClose(source);
        return Fail(File::kErrorOpen);
    }
    bool ok = false;
    Request info(Filestack::kFileInfo);
    info.handle = source;
    if (Inner(&info)) {
        uint64_t size = info.info->size;
        std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(size, kCopyChunk))));
        ok = true;
        for (uint64_t offset = 0; ok && offset < size;) {
            uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - offset, kCopyChunk));
            uint32_t count = want;
            if (!File::Read(source, buffer.data(), offset, &count)) {
                ok = false;
                break;
            }
            // A file that shrank under us reads short: that is a failed copy, not a reason to loop.
            if (count != want) {
                File::SetLastError(File::kErrorEndOfFile);
                ok = false;
                break;
            }
            uint32_t written = count;
            ok = File::WriteAt(destination, buffer.data(), offset, &written) && written == count;
            offset += written;
        }
    }
    InnerClose(source);
    InnerClose(destination);
    if (!ok) {
        int32_t error = File::GetLastError();
        InnerDelete(to.c_str());
        File::SetLastError(error);
    }
    return ok;
}

bool Copy(Layer*, Request* request) {
    if (!request->path || !request->secondPath)
        return Fail(File::kErrorBadArgument);
    std::string from = Path::ToForwardSlashes(request->path);
    std::string to = Path::ToForwardSlashes(request->secondPath);
    if (!CopyBytes(from, to, request->overwrite != 0))
        return false;

    // The file's resource fork and Finder information go with it.
    NativePath source(request->path);
    NativePath destination(request->secondPath);
    if (source.IsFork() || destination.IsFork())
        return true;
    std::string fromFork = from + File::kResourceForkSuffix;
    std::string toFork = to + File::kResourceForkSuffix;
    struct stat st;
    bool ok = true;
    if (lstat(CompanionPath(source.str(), kForkSuffix).c_str(), &st) == 0)
        ok = CopyBytes(fromFork, toFork, true);
    else if (request->overwrite)
        unlink(CompanionPath(destination.str(), kForkSuffix).c_str());
    uint8_t finderInfo[File::kFinderInfoSize];
    if (ok && HasFinderInfo(source.str()))
        ok = ReadFinderInfo(source.str(), finderInfo) && WriteFinderInfo(destination.str(), finderInfo);
    if (!ok) {
        int32_t error = File::GetLastError();
        InnerDelete(to.c_str());
        File::SetLastError(error ? error : File::kErrorBadArgument);
    }
    return ok;
}

// Copies a folder tree across volumes into a folder that does not exist yet. Links are copied as
// links; files go through the copy operation with their companions.
bool CopyTree(const std::string& from, const std::string& to) {
    if (mkdir(to.c_str(), 0777) != 0)
        return Fail(File::kErrorBadArgument);
    uint8_t finderInfo[File::kFinderInfoSize];
    if (HasFinderInfo(from) && !(ReadFinderInfo(from, finderInfo) && WriteFinderInfo(to, finderInfo)))
        return Fail(File::kErrorBadArgument);

    struct Entry {
        std::string name;
        bool isDirectory;
    };
    std::vector<Entry> entries;
    Request walk(Filestack::kEnumerate);
    walk.path = from.c_str();
    walk.noFollowLinks = 1;
    walk.context = &entries;
    walk.callback = [](File::EnumEntry* entry) {
        static_cast<std::vector<Entry>*>(entry->context)->push_back({entry->name, entry->isDirectory != 0});
        return true;
    };
    if (!Inner(&walk))
        return false;
    for (const Entry& entry : entries) {
        std::string source = JoinPath(from, entry.name.c_str());
        std::string destination = JoinPath(to, entry.name.c_str());
        if (entry.isDirectory) {
            if (!CopyTree(source, destination))
                return false;
            continue;
        }
        struct stat st;
        if (lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            ssize_t length = readlink(source.c_str(), target.data(), target.size() - 1);
            if (length < 0)
                return Fail(File::kErrorBadArgument);
            target[static_cast<size_t>(length)] = 0;
            if (symlink(target.data(), destination.c_str()) != 0)
                return Fail(File::kErrorBadArgument);
            continue;
        }
        if (!InnerCopy(source.c_str(), destination.c_str(), false))
            return false;
    }
    return true;
}

bool MoveAcrossVolumes(const NativePath& from, const NativePath& to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        return Fail(File::kErrorBadArgument);
    bool isDirectory = S_ISDIR(st.st_mode);
    bool isLink = S_ISLNK(st.st_mode);
    struct stat existing;
    if (lstat(to.c_str(), &existing) == 0 || errno != ENOENT)
        return Fail(File::kErrorBadArgument);
    if (isDirectory) {
        // A folder is copied whole before anything of the original goes; a failed copy is taken away
        // again and the original stays as it was.
        if (!CopyTree(from.str(), to.str())) {
            int32_t error = File::GetLastError();
            File::RemoveDirectoryTree(to.c_str(), 0);
            File::SetLastError(error ? error : File::kErrorBadArgument);
            return false;
        }
        File::RemoveDirectoryTree(from.c_str(), 0);
        RemoveCompanions(from.str());
        return true;
    }
    if (isLink) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t length = readlink(from.c_str(), target.data(), target.size() - 1);
        if (length < 0)
            return Fail(File::kErrorBadArgument);
        target[static_cast<size_t>(length)] = 0;
        if (symlink(target.data(), to.c_str()) != 0)
            return Fail(File::kErrorBadArgument);
        InnerDelete(from.c_str());
        return true;
    }
    if (!InnerCopy(from.c_str(), to.c_str(), false))
        return false;
    InnerDelete(from.c_str());
    return true;
}

bool Move(Layer*, Request* request) {
    if (!request->path || !request->secondPath)
        return Fail(File::kErrorBadArgument);
    NativePath from(request->path);
    NativePath to(request->secondPath);
    if (!from.IsValid() || !to.IsValid())
        return Fail(File::kErrorBadArgument);

    // The check for an existing destination and the rename are one step: the kernel refuses to replace.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        NoteVacated(from.str());
        MoveCompanions(from.str(), to.str());
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without that kind of rename: a hard link fails on an existing name just as
        // well; folders, and file systems without hard links, fall back to a check before the rename.
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            return Fail(File::kErrorBadArgument);
        int result = -1;
        if (!S_ISDIR(st.st_mode)) {
            result = link(from.c_str(), to.c_str());
            if (result == 0)
                unlink(from.c_str());
        }
        if (result != 0 && (S_ISDIR(st.st_mode) || errno == EPERM || errno == ENOTSUP)) {
            if (lstat(to.c_str(), &st) == 0)
                errno = EEXIST;
            else
                result = rename(from.c_str(), to.c_str());
        }
        if (result == 0) {
            NoteVacated(from.str());
            MoveCompanions(from.str(), to.str());
            return true;
        }
    }
    if (errno == EXDEV) {
        if (!MoveAcrossVolumes(from, to))
            return false;
        NoteVacated(from.str());
        return true;
    }
    return Fail(File::kErrorBadArgument);
}

bool Reserved(Layer*, Request*) {
    return Fail(File::kErrorNotSupported);
}

bool ShutdownHook(Layer*, Request*) {
    return true;
}

// A constant made before any code runs, so that a File call from another file's start-up code finds it.
constexpr Layer MakePosixLayer(const void* id) {
    Layer table{};
    table.id = id;
    table.next = nullptr;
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

constexpr Layer kPosixLayer = MakePosixLayer(&kPosixLayer);

}  // namespace

const Layer* GetLayer() {
    return &kPosixLayer;
}

}  // namespace Posix
}  // namespace Tarnwick
