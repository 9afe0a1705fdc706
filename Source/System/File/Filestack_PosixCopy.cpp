// The POSIX layer's copies and moves: a file goes with its fork and Finder data, to another volume too.
#include "Source/System/File/Filestack_PosixInternal.h"

#include "Source/System/File/FinderInfo.h"
#include "Source/System/File/NativePath.h"
#include "Source/System/Path/Path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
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

// --- Copy and move ----------------------------------------------------------------------------------

namespace {

// Copies go in pieces of at most this many bytes.
constexpr uint32_t kCopyChunk = 0xA00000;

// Copies the bytes of one file (or fork) to a new one; the destination is deleted when anything fails.
bool CopyBytes(const std::string& from, const std::string& to, bool overwrite)
{
    File::Handle* source = nullptr;
    if (!InnerOpen(from.c_str(), File::kOpenExisting | File::kOpenRead, &source)) return Fail(File::kErrorFileNotFound);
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

}  // namespace

bool Copy(Layer*, Request* request)
{
    if (!request->path || !request->secondPath) return Fail(File::kErrorBadArgument);
    std::string from = Path::ToForwardSlashes(request->path);
    std::string to = Path::ToForwardSlashes(request->secondPath);
    if (!CopyBytes(from, to, request->overwrite != 0)) return false;

    // The file's resource fork and Finder information go with it.
    NativePath source(request->path);
    NativePath destination(request->secondPath);
    if (source.IsFork() || destination.IsFork()) return true;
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

namespace {

// Copies a folder tree across volumes into a folder that does not exist yet. Links are copied as
// links; files go through the copy operation with their companions.
bool CopyTree(const std::string& from, const std::string& to)
{
    if (mkdir(to.c_str(), 0777) != 0) return Fail(File::kErrorBadArgument);
    OneOperation::NoteMade(to);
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
    if (!Inner(&walk)) return false;
    for (const Entry& entry : entries) {
        std::string source = JoinPath(from, entry.name.c_str());
        std::string destination = JoinPath(to, entry.name.c_str());
        if (entry.isDirectory) {
            if (!CopyTree(source, destination)) return false;
            continue;
        }
        struct stat st;
        if (lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            ssize_t length = readlink(source.c_str(), target.data(), target.size() - 1);
            if (length < 0) return Fail(File::kErrorBadArgument);
            target[static_cast<size_t>(length)] = 0;
            if (symlink(target.data(), destination.c_str()) != 0) return Fail(File::kErrorBadArgument);
            OneOperation::NoteMade(destination);
            continue;
        }
        if (!InnerCopy(source.c_str(), destination.c_str(), false)) return false;
    }
    return true;
}

bool MoveAcrossVolumes(const NativePath& from, const NativePath& to)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return Fail(File::kErrorBadArgument);
    bool isDirectory = S_ISDIR(st.st_mode);
    bool isLink = S_ISLNK(st.st_mode);
    struct stat existing;
    if (lstat(to.c_str(), &existing) == 0 || errno != ENOENT) return Fail(File::kErrorBadArgument);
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
        if (length < 0) return Fail(File::kErrorBadArgument);
        target[static_cast<size_t>(length)] = 0;
        if (symlink(target.data(), to.c_str()) != 0) return Fail(File::kErrorBadArgument);
        OneOperation::NoteMade(to.str());
        InnerDelete(from.c_str());
        return true;
    }
    if (!InnerCopy(from.c_str(), to.c_str(), false)) return false;
    InnerDelete(from.c_str());
    return true;
}

}  // namespace

namespace {

// The rename of a move, with its notes: the check for an existing destination and the rename are one
// step (the kernel refuses to replace). The source is tried as written first, where it usually
// exists: the rename itself tells, and only a source missing as written is looked for in another
// case. The destination is a name about to be made, told from its folder's kept listing. False with
// errno set when the rename failed.
bool Rename(const char* rawFrom, const char* rawTo)
{
    OneOperation operation;
    const std::string written = Path::ToForwardSlashes(rawFrom);
    NativePath to(rawTo, NativePath::kNew);
    if (!to.IsValid()) {
        errno = EINVAL;
        return false;
    }
    std::string from = written;
    int result = NamesFork(written) ? -1 : renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (NamesFork(written) || errno == ENOENT)) {
        NativePath resolved(rawFrom);
        if (!resolved.IsValid()) {
            errno = EINVAL;
            return false;
        }
        if (resolved.str() == written && !NamesFork(written)) {
            errno = ENOENT;
            return false;
        }
        from = resolved.str();
        result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    }
    if (result != 0) return false;
    NoteVacated(from);
    OneOperation::NoteMade(to.str());
    MoveCompanions(from, to.str());
    return true;
}

}  // namespace

// The trade of two names, for files that both exist. Each is tried as written first, where they
// usually exist, and only on a name missing as written are both looked for in another case.
bool Exchange(const char* rawFirst, const char* rawSecond)
{
    OneOperation operation;
    std::string first = Path::ToForwardSlashes(rawFirst), second = Path::ToForwardSlashes(rawSecond);
    if (NamesFork(first) || NamesFork(second)) return Fail(File::kErrorBadArgument);
    // The kept listings tell the trade from its notices.
    for (bool resolved = false;; resolved = true) {
        if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) break;
        if (errno != ENOENT || resolved) return Fail(File::kErrorBadArgument);
        NativePath one(rawFirst), other(rawSecond);
        if (!one.IsValid() || !other.IsValid() || (one.str() == first && other.str() == second))
            return Fail(File::kErrorBadArgument);
        first = one.str();
        second = other.str();
    }
    ExchangeCompanions(first, second);
    return true;
}

bool Move(Layer*, Request* request)
{
    if (!request->path || !request->secondPath) return Fail(File::kErrorBadArgument);
    if (request->exchange) return Exchange(request->path, request->secondPath);
    if (Rename(request->path, request->secondPath)) return true;
    const int cause = errno;
    if (cause != EINVAL && cause != ENOSYS && cause != EXDEV) return Fail(File::kErrorBadArgument);
    NativePath from(request->path);
    NativePath to(request->secondPath);
    if (!from.IsValid() || !to.IsValid()) return Fail(File::kErrorBadArgument);
    errno = cause;
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without that kind of rename: a hard link fails on an existing name just as
        // well; folders, and file systems without hard links, fall back to a check before the rename.
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) return Fail(File::kErrorBadArgument);
        int result = -1;
        if (!S_ISDIR(st.st_mode)) {
            result = link(from.c_str(), to.c_str());
            if (result == 0) unlink(from.c_str());
        }
        if (result != 0 && (S_ISDIR(st.st_mode) || errno == EPERM || errno == ENOTSUP)) {
            if (lstat(to.c_str(), &st) == 0)
                errno = EEXIST;
            else
                result = rename(from.c_str(), to.c_str());
        }
        if (result == 0) {
            NoteVacated(from.str());
            OneOperation::NoteMade(to.str());
            MoveCompanions(from.str(), to.str());
            return true;
        }
    }
    if (errno == EXDEV) {
        if (!MoveAcrossVolumes(from, to)) return false;
        NoteVacated(from.str());
        return true;
    }
    return Fail(File::kErrorBadArgument);
}

}  // namespace Detail
}  // namespace Posix
}  // namespace Tarnwick
