// The POSIX layer's work on open files: open and close, reads and writes, flushes, positions, ends and times.
#include "Source/System/File/Filestack_PosixInternal.h"

#include "Source/System/File/NativePath.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/Path/Path.h"
#include "Source/System/Time/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tarnwick {
namespace Posix {
namespace Detail {

using Filestack::Layer;
using Filestack::Request;

namespace {

// --- Reads and writes -----------------------------------------------------------------------------

bool ReadFully(File::Handle* handle, void* buffer, uint64_t offset, uint32_t* count)
{
    if (!count || *count == 0) return true;
    if (!handle || !buffer) return Fail(File::kErrorBadArgument);
    bool positioned = static_cast<int64_t>(offset) >= 0;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < *count) {
        ssize_t got = positioned ? pread(handle->descriptor, bytes + done, *count - done, static_cast<off_t>(offset))
                                 : read(handle->descriptor, bytes + done, *count - done);
        if (got < 0 && errno == EINTR) continue;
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
        if (positioned) offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool WriteFully(File::Handle* handle, const void* buffer, uint64_t offset, uint32_t* count)
{
    if (!count || *count == 0) return true;
    if (!handle || !buffer) return Fail(File::kErrorBadArgument);
    handle->infoValid = 0;
    bool positioned = static_cast<int64_t>(offset) >= 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < *count) {
        ssize_t put = positioned ? pwrite(handle->descriptor, bytes + done, *count - done, static_cast<off_t>(offset))
                                 : write(handle->descriptor, bytes + done, *count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) {
            FailWithText(File::kErrorWrite, "Posix Write - %s", handle->name);
            break;
        }
        if (put < 0) {
            FailWithText(File::kErrorPosixBase + errno, "Posix Write - %s", handle->name);
            break;
        }
        done += static_cast<uint32_t>(put);
        if (positioned) offset += static_cast<uint64_t>(put);
    }
    bool all = done == *count;
    *count = done;
    return all;
}

}  // namespace

// --- Open -------------------------------------------------------------------------------------------

namespace {

// open(2), a signal's interruption tried again. A file opened for reading alone keeps its access
// time: an install reads every file it patches, and the access times of thousands of them would be
// written to the disk at its sync. Only the file's owner may ask that; anyone else opens it as usual.
int OpenNative(const char* path, int flags, mode_t mode)
{
    int fd;
    if ((flags & O_ACCMODE) == O_RDONLY) {
        do fd = open(path, flags | O_NOATIME, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EPERM) return fd;
    }
    do fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool Open(Layer*, Request* request)
{
    if (!request->path) return Fail(File::kErrorBadArgument);
    OneOperation operation;
    uint32_t mode = request->mode;
    bool reading = mode & File::kOpenRead;
    bool writing = mode & File::kOpenWrite;
    int flags;
    if (reading && writing) {
        flags = O_RDWR;
    } else if (reading) {
        flags = O_RDONLY;
    } else if (writing) {
        flags = O_WRONLY;
    } else {
        NativePath path(request->path);
        std::string shown = path.IsValid() ? path.Display() : Path::ToForwardSlashes(request->path);
        return FailWithText(File::kErrorBadArgument, "Posix Open - Bad file mode - %s", shown.c_str());
    }
    const std::string written = Path::ToForwardSlashes(request->path);
    const bool fork = NamesFork(written);

    // Creating and truncating are writes: an open for reading never makes or empties a file.
    if (writing) {
        // A file's fork exists as long as the file does, so its companion is made when first written.
        if (fork && !(mode & File::kOpenExclusive)) flags |= O_CREAT;
        if (mode & File::kOpenTruncate) flags |= O_TRUNC;
        if (!(mode & File::kOpenExisting)) flags |= O_CREAT;
        if (mode & File::kOpenExclusive) flags |= O_EXCL;
        if (mode & File::kOpenCreateOrTruncate) flags |= O_CREAT | O_TRUNC;
    }
    // Not blocking keeps a FIFO or device without a partner from hanging the open; the flag is taken
    // off again below for anything that is not a regular file.
    flags |= O_CLOEXEC | O_NONBLOCK;
    // A file this open makes itself is a new, empty, regular file: nothing about it needs asking.
    const bool fresh = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);

    int fd = -1;
    bool opened = false;  // fd holds the outcome of an open of the path as written
    std::string shown = written;
    std::string target = written;
    if (!fork && !fresh) {
        // A file that exists is opened as written, where it usually stands: the open itself tells, and
        // only a path missing as written is looked for in another case before anything is made.
        fd = OpenNative(written.c_str(), flags & ~O_CREAT, 0);
        opened = fd >= 0 || errno != ENOENT;
    }
    bool placeholder = false;
    if (!opened) {
        NativePath path(request->path, (flags & O_CREAT) ? NativePath::kNew : NativePath::kExisting);
        if (!path.IsValid()) return FailWithText(File::kErrorOpen, "Posix Open - %s", written.c_str());
        shown = path.Display();
        target = path.str();
        if (path.IsFork()) {
            // A fork exists exactly when its file does; a file without a companion has an empty fork.
            struct stat data;
            if (stat(path.DataFile().c_str(), &data) != 0 || S_ISDIR(data.st_mode))
                return FailWithText(File::kErrorOpen, "Posix Open - %s", shown.c_str());
            struct stat companion;
            if (!writing && lstat(target.c_str(), &companion) != 0) {
                target = "/dev/null";
                placeholder = true;
            }
        }
        if (!fork && !fresh && !(flags & O_CREAT) && target == written) {
            errno = ENOENT;  // missing in every letter case: the open as written has said so
        } else {
            fd = OpenNative(target.c_str(), flags, File::IsProgramPath(target.c_str()) ? 0777 : 0666);
        }
    }
    // The system's errno is passed on, as reads and writes pass theirs: why the file did not open (not
    // there, no permission, no space, an I/O error) is what a message about it must say.
    if (fd < 0) return FailWithText(File::kErrorPosixBase + errno, "Posix Open - %s", shown.c_str());
    if (!opened && (flags & O_CREAT)) OneOperation::NoteMade(target);

    if (mode & File::kOpenAtEnd) lseek(fd, 0, SEEK_END);

    struct stat st;
    if (!fresh) {
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            close(fd);
            return FailWithText(File::kErrorFileNotFound, "Posix Read - File not found - %s", shown.c_str());
        }
        if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }

    if (mode & File::kOpenNoCache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if ((mode & File::kOpenDeleteName) && !placeholder && unlink(target.c_str()) == 0) NoteVacated(target);

    File::Handle* handle = static_cast<File::Handle*>(Memory::Allocate(
        sizeof(File::Handle) + shown.size() + 1, Memory::kZeroFill, __FILE__, __LINE__, "File::Handle"));
    char* name = reinterpret_cast<char*>(handle + 1);
    memcpy(name, shown.c_str(), shown.size() + 1);
    handle->descriptor = fd;
    handle->name = name;
    handle->info.name = name;
    // A new file's size and times are read when first asked for, as after any write.
    if (!fresh) {
        FillTimes(&handle->info, st);
        handle->infoValid = 1;
    }
    request->handle = handle;
    return true;
}

bool Close(Layer*, Request* request)
{
    File::Handle* handle = request->handle;
    if (!handle) return Fail(File::kErrorBadArgument);
    close(handle->descriptor);
    Memory::FreeSimple(handle);
    return true;
}

bool Read(Layer*, Request* request)
{
    return ReadFully(request->handle, request->buffer, request->offset, &request->count);
}

bool ReadCurrent(Layer*, Request* request)
{
    return ReadFully(request->handle, request->buffer, File::kCurrentPosition, &request->count);
}

bool Write(Layer*, Request* request)
{
    return WriteFully(request->handle, request->buffer, File::kCurrentPosition, &request->count);
}

bool WriteAt(Layer*, Request* request)
{
    return WriteFully(request->handle, request->buffer, request->offset, &request->count);
}

namespace {

// Syncs each file system holding one of the paths once (syncfs), told apart by device.
bool FlushFileSystems(Request* request)
{
    const char* const* paths = static_cast<const char* const*>(request->context);
    if (!paths) return Fail(File::kErrorBadArgument);
    std::vector<dev_t> done;
    int32_t failure = File::kErrorNone;
    for (uint32_t i = 0; i < request->count; ++i) {
        NativePath path(paths[i]);
        if (!path.IsValid()) {
            failure = File::kErrorBadArgument;
            continue;
        }
        int fd;
        do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            failure = File::kErrorPosixBase + errno;
            if (fd >= 0) close(fd);
            continue;
        }
        if (std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
            done.push_back(st.st_dev);
            if (syncfs(fd) != 0) failure = File::kErrorPosixBase + errno;
        }
        close(fd);
    }
    return failure == File::kErrorNone || Fail(failure);
}

}  // namespace

bool Flush(Layer*, Request* request)
{
    if (request->mode & Filestack::kFlushFileSystems) return FlushFileSystems(request);
    if (!request->handle && request->path) {
        // A folder: its entries reach the disk through a descriptor of the folder itself.
        NativePath path(request->path);
        if (!path.IsValid()) return Fail(File::kErrorBadArgument);
        int fd;
        do fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return Fail(File::kErrorOpen);
        const bool synced = fsync(fd) == 0;
        close(fd);
        return synced || Fail(File::kErrorBadArgument);
    }
    if (!request->handle) return false;
    if (request->mode & Filestack::kFlushStartOnly)
        return sync_file_range(request->handle->descriptor, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ||
               Fail(File::kErrorBadArgument);
    return fsync(request->handle->descriptor) == 0;
}

bool NoCache(Layer*, Request* request)
{
    if (!request->handle) return false;
    Request flush(Filestack::kFlush);
    flush.handle = request->handle;
    Inner(&flush);
    int advice = (request->mode & Filestack::kNoCacheOn) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(request->handle->descriptor, 0, 0, advice) == 0;
}

bool Position(Layer*, Request* request)
{
    if (!request->handle) return Fail(File::kErrorBadArgument);
    off_t position = lseek(request->handle->descriptor, 0, SEEK_CUR);
    if (position < 0) return Fail(File::kErrorBadArgument);
    request->offset = static_cast<uint64_t>(position);
    return true;
}

bool Seek(Layer*, Request* request)
{
    if (!request->handle) return Fail(File::kErrorBadArgument);
    int whence = request->whence == File::kFromStart     ? SEEK_SET
                 : request->whence == File::kFromCurrent ? SEEK_CUR
                                                         : SEEK_END;
    off_t position = lseek(request->handle->descriptor, static_cast<off_t>(request->offset), whence);
    if (position < 0) return Fail(File::kErrorBadArgument);
    request->offset = static_cast<uint64_t>(position);
    return true;
}

bool SetEndOfFile(Layer*, Request* request)
{
    File::Handle* handle = request->handle;
    if (!handle) return Fail(File::kErrorBadArgument);
    Request seek(Filestack::kSeek);
    seek.handle = handle;
    seek.offset = request->offset;
    seek.whence = request->whence;
    if (!Inner(&seek)) return Fail(File::kErrorBadArgument);
    uint64_t position = 0;
    if (!File::GetPosition(handle, &position)) return Fail(File::kErrorBadArgument);
    request->offset = position;
    handle->infoValid = 0;
    if (ftruncate(handle->descriptor, static_cast<off_t>(position)) != 0) return Fail(File::kErrorBadArgument);
    return true;
}

bool SetTimes(Layer*, Request* request)
{
    File::Handle* handle = request->handle;
    if (!handle) return Fail(File::kErrorBadArgument);
    if (request->timeFlags & Filestack::kTimeModification) {
        Time::Value value = request->info->modificationTime;
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(Time::ToUnixTime(value));
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(handle->descriptor, times) != 0) return Fail(File::kErrorBadArgument);
        handle->info.modificationTime = value;
        request->timeFlags &= ~Filestack::kTimeModification;
    }
    return request->timeFlags == 0;
}

}  // namespace Detail
}  // namespace Posix
}  // namespace Tarnwick
