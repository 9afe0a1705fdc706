// The POSIX layer's work on paths and folders: what a path names, absolute paths, folders, deleting, listing.
#include "Source/System/File/Filestack_PosixInternal.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Tarnwick {
namespace Posix {
namespace Detail {

using Filestack::Layer;
using Filestack::Request;
using String::IsSeparator;

// --- Paths ------------------------------------------------------------------------------------------

bool SetWorkingDirectory(Layer*, Request* request)
{
    if (!request->path) return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    return chdir(path.c_str()) == 0;
}

bool GetWorkingDirectory(Layer*, Request* request)
{
    if (!request->outBuffer || request->outSize == 0) return Fail(File::kErrorBadArgument);
    request->outBuffer[0] = 0;
    return getcwd(request->outBuffer, request->outSize) != nullptr;
}

namespace {

// True when the file system of the device (path on it) trades two names in one step: those known
// to, asked once a device.
bool TradesNames(const std::string& path, dev_t device)
{
    static std::mutex mutex;
    static std::vector<std::pair<dev_t, bool>> known;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& kind : known)
            if (kind.first == device) return kind.second;
    }
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) return false;
    bool trades = false;
    switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
        trades = true;
        break;
    default: break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    known.push_back({device, trades});
    return trades;
}

// The PathType of a path: one resolution, and a second call only for a link followed, a name matched
// in another case, or a name found in its folder's listing where the name itself was not looked at.
// A name the folder's listing did not hold at its last reading is most likely missing (the names the
// installer draws for its working copies are): its folder is asked first, one call instead of two.
uint32_t TypeOfPath(const char* rawPath, bool noFollowLinks, File::Info* identified)
{
    if (!rawPath) return File::kPathNone;
    OneOperation operation;
    NativePath path(rawPath, NativePath::kEither);
    if (!path.IsValid()) return File::kPathNone;
    // The resolution has looked already: a path missing in every letter case, or an entry that is
    // not a link, needs no second call.
    if (path.found() == NativePath::kMissing) return File::kPathNone;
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
    if (!found) return File::kPathNone;
    if (identified && !path.IsFork()) {
        identified->identity = st.st_ino;
        identified->asWritten = path.str() == Path::ToForwardSlashes(rawPath) ? 1 : 0;
        identified->tradesNames = TradesNames(path.str(), st.st_dev) ? 1 : 0;
    }
    return S_ISDIR(st.st_mode) ? File::kPathDirectory : File::kPathFile;
}

}  // namespace

bool PathType(Layer*, Request* request)
{
    File::Info* info = request->info;
    if (request->identify) {
        info->identity = 0;
        info->asWritten = 0;
        info->tradesNames = 0;
    }
    info->type = TypeOfPath(request->path, request->noFollowLinks != 0, request->identify ? info : nullptr);
    return true;
}

bool FileInfo(Layer*, Request* request)
{
    if (request->path) {
        NativePath path(request->path);
        struct stat st;
        if (!path.IsValid()) return Fail(File::kErrorBadArgument);
        bool known = path.found() == NativePath::kPresent && !S_ISLNK(path.lstatOf().st_mode);
        if (known) st = path.lstatOf();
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
    if (!handle) return Fail(File::kErrorBadArgument);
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

bool FreeSpace(Layer*, Request* request)
{
    if (!request->path || !request->path[0]) return Fail(File::kErrorBadArgument);
    std::string text = NativePath(request->path).str();
    for (;;) {
        struct statvfs st;
        if (statvfs(text.c_str(), &st) == 0) {
            request->offset = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
            return true;
        }
        size_t slash = text.rfind('/');
        if (slash == std::string::npos || text == "/") return Fail(File::kErrorBadArgument);
        // "/missing" goes on with "/", not with an empty text.
        text.resize(slash == 0 ? 1 : slash);
    }
}

bool RootLength(Layer*, Request* request)
{
    const char* path = request->path;
    request->offset = 0;
    if (!path || !IsSeparator(path[0])) return true;
    request->offset = 1;
    static const char kVolumes[] = "volumes";
    if (!String::EqualNI(path + 1, kVolumes, 7)) return true;
    if (!IsSeparator(path[8])) return true;
    size_t i = 9;
    while (path[i] && !IsSeparator(path[i])) ++i;
    // The root runs through the separator that ends the volume name; a name that ends the path counts
    // the terminating character too.
    request->offset = i + 1;
    return true;
}

bool IsAbsolute(Layer*, Request* request) { return request->path && IsSeparator(request->path[0]); }

bool IsReadOnly(Layer*, Request* request)
{
    // Nearly every file asked about may be written. The system's own test of writing, on the path as
    // written, says so in one call without opening anything: the permissions the open would meet
    // (modes, access lists, an immutable file, a read-only file system), for the user the open would
    // run as. Whatever it refuses, a path missing as written (it may stand in another letter case) and
    // a fork are decided by the open itself below, as before.
    if (request->path) {
        const std::string written = Path::ToForwardSlashes(request->path);
        if (!NamesFork(written) && faccessat(AT_FDCWD, written.c_str(), W_OK, AT_EACCESS) == 0)
            return Fail(File::kErrorBadArgument);
    }
    // The type from this layer's own look, not a request of its own: the check costs one resolution
    // of the path besides the open.
    if (request->path && TypeOfPath(request->path, false, nullptr) == File::kPathFile) {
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

namespace {

// Collapses "./", "../" and empty components of an absolute "/" path.
void Collapse(std::string& text)
{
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
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) text.pop_back();
}

// The path with every link resolved, as the kernel finds it: one open of the path itself and one
// look at what it opened, however deep the path; empty when it does not resolve.
std::string RealPath(const std::string& path)
{
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::string();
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
std::string ResolveLinks(const std::string& text)
{
    size_t rootEnd = text.find_first_not_of('/');
    if (rootEnd == std::string::npos) return text;
    // Component ends, the last first: the whole text, then each shorter prefix.
    for (size_t end = text.size(); end > rootEnd;) {
        size_t cut = end;
        while (cut > rootEnd && text[cut - 1] == '/') --cut;
        std::string prefix = text.substr(0, cut) + (cut < text.size() ? "/" : "");
        std::string resolved = RealPath(prefix);
        if (!resolved.empty()) {
            if (cut < text.size() && resolved.back() != '/') resolved += '/';
            size_t rest = cut < text.size() ? cut + 1 : cut;
            return resolved + text.substr(std::min(rest, text.size()));
        }
        size_t slash = text.rfind('/', cut - 1);
        if (slash == std::string::npos || slash < rootEnd) break;
        end = slash + 1;
    }
    return text;
}

}  // namespace

bool AbsolutePath(Layer*, Request* request)
{
    if (!request->path || !request->outBuffer || request->outSize == 0) return Fail(File::kErrorBadArgument);
    std::string text;
    Request absolute(Filestack::kIsAbsolute);
    absolute.path = request->path;
    if (!Inner(&absolute)) {
        std::vector<char> directory(std::max<uint32_t>(request->outSize, PATH_MAX));
        Request working(Filestack::kGetWorkingDirectory);
        working.outBuffer = directory.data();
        working.outSize = static_cast<uint32_t>(directory.size());
        if (Inner(&working)) text = directory.data();
        text += '/';
    }
    text += Path::ToForwardSlashes(request->path);
    Collapse(text);
    if (request->resolveLinks) text = ResolveLinks(text);
    // A cut path names another file: refuse what does not fit.
    if (text.size() >= request->outSize) return Fail(File::kErrorBadArgument);
    memcpy(request->outBuffer, text.c_str(), text.size() + 1);
    return !text.empty();
}

bool CreateDirectory(Layer*, Request* request)
{
    if (!request->path) return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    if (!path.IsValid() || path.str().empty()) return Fail(File::kErrorBadArgument);
    const std::string& text = path.str();
    if (!request->recursive) {
        if (InnerPathType(text.c_str()) == File::kPathDirectory) return true;
        if (mkdir(text.c_str(), 0777) != 0) return false;
        OneOperation::NoteMade(text);
        return true;
    }
    for (size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
        std::string prefix = end == std::string::npos ? text : text.substr(0, end + 1);
        if (InnerPathType(prefix.c_str()) != File::kPathDirectory) {
            // Another process may make the same folder meanwhile; that is as good as making it.
            if (mkdir(prefix.c_str(), 0777) == 0)
                OneOperation::NoteMade(prefix);
            else if (!(errno == EEXIST && InnerPathType(prefix.c_str()) == File::kPathDirectory))
                return Fail(File::kErrorBadArgument);
        }
        if (end == std::string::npos || end + 1 >= text.size()) return true;
    }
}

bool RemoveDirectory(Layer*, Request* request)
{
    if (!request->path) return Fail(File::kErrorBadArgument);
    NativePath path(request->path);
    if (rmdir(path.c_str()) != 0) return false;
    NoteVacated(path.str());
    RemoveCompanions(path.str());
    return true;
}

bool Delete(Layer*, Request* request)
{
    if (!request->path) return false;
    OneOperation operation;
    // The path is tried as written first, where it usually exists: the unlink itself tells, and only a
    // path missing as written is looked for in another case.
    const std::string written = Path::ToForwardSlashes(request->path);
    std::string removed = written;
    if (NamesFork(written) || unlink(written.c_str()) != 0) {
        if (!NamesFork(written) && errno != ENOENT) return false;
        NativePath path(request->path);
        if (!path.IsValid() || (!path.IsFork() && path.str() == written) || unlink(path.c_str()) != 0) return false;
        if (path.IsFork()) return true;
        removed = path.str();
    }
    NoteVacated(removed);
    RemoveCompanions(removed);
    return true;
}

// --- Enumerate --------------------------------------------------------------------------------------

bool Enumerate(Layer*, Request* request)
{
    std::string folder = request->path ? NativePath(request->path).str() : std::string();
    DIR* dir = nullptr;
    if (request->path) {
        if (request->noFollowLinks) {
            // The walks that delete must never be led out of the tree: a link is not entered even when
            // it is the folder asked for (a trailing separator would make the kernel follow it).
            int fd = open(WithoutTrailingSeparators(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && !(dir = fdopendir(fd))) close(fd);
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
        if (IsDotOrDotDot(name) || IsHiddenCompanion(dirfd(dir), name)) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode)   ? DT_REG
                   : S_ISDIR(st.st_mode) ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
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
            if (!realpath(JoinPath(folder, name).c_str(), resolved)) continue;
            uint32_t target = InnerPathType(resolved);
            if (target == File::kPathNone) continue;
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

}  // namespace Detail
}  // namespace Posix
}  // namespace Tarnwick
