// Files in archives, the API: opening, reading, writing, creating, deleting, locating and loading.
#include "Source/Packages/Kegfile/KFileFiles.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/String/String.h"

#include <cstring>
#include <string>

using namespace Tarnwick;
using namespace Kegfile;

namespace {

bool HasLineEnd(const char* name) { return std::strchr(name, '\r') || std::strchr(name, '\n'); }

}  // namespace

// ---- the API ----------------------------------------------------------------------------------

uint32_t KFileOpenFileEx(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, KFileFileHandle* out)
{
    KFileFileHandle ignored;
    out = ClearedOut(out, &ignored);
    if (!name) name = "";

    // Declared outside the locked block so that the owner's reference can be given back after the
    // registry lock is gone.
    Location at;
    uint32_t failure = 0;
    int32_t cause = 0;  // the file layer's code when a file operation made the open fail
    uint32_t result = 0;
    KFileFileHandle top = nullptr;
    {
        // Lookup and opening share one hold of the lock, so the block index that was found still
        // means the same record when the read stack is built over it.
        RegistryLock lock;
        switch (LocateFile(handle, name, lookupFlags, at)) {
        case KFILE_LOCATION_FOLDER:
        case KFILE_LOCATION_DISK: {
            const uint32_t fileFlags = (lookupFlags & KFILE_LOOKUP_DISK_WRITABLE) ? 0x1007 : 0x1005;
            top = OpenLooseFile(at.diskPath, name, at.code == KFILE_LOCATION_FOLDER ? at.owner : nullptr, fileFlags);
            failure = top ? 0u : uint32_t(KFILE_ERROR_FILE_NOT_FOUND);
            // Read straight after the failed open, before other calls can replace the code.
            cause = top ? 0 : File::GetLastError();
            // The return value tells the caller where the file came from: 2 for a loose file on
            // disk, 1 for one stored in an archive, 0 for failure.
            result = 2;
            break;
        }
        case KFILE_LOCATION_STORED: {
            KFileArchive* owner = at.owner;
            // The range test has to come first, as the index is used on the block table right
            // after it.
            if (at.blockIndex >= owner->blocks.size() || !(owner->blocks[at.blockIndex].flags & KEG_BLOCK_EXISTS)) {
                failure = KFILE_ERROR_FILE_INVALID;
                break;
            }
            const BlockRecord& record = owner->blocks[at.blockIndex];
            // Data kept as it is must take up exactly its own size, and an empty file must store
            // nothing. A plain record of 100 bytes with 80 stored is refused, and so is an empty
            // one with 12 stored.
            if ((IsPlainBlock(record.flags) || record.fileSize == 0) && record.storedSize != record.fileSize) {
                failure = KFILE_ERROR_FILE_INVALID;
                break;
            }
            // The key comes from the last component, which a view's prefix does not change.
            top = BuildReadStack(owner, name, at.blockIndex);
            failure = top ? 0u : uint32_t(KFILE_ERROR_FILE_INVALID);
            result = 1;
            break;
        }
        default:
            // An archive whose tables could not be read finds nothing: that read is why.
            failure = KFILE_ERROR_FILE_NOT_FOUND;
            cause = KFileGetArchiveFileError(handle);
            break;
        }
    }
    if (at.owner) {
        KFileArchive* owner = at.owner;
        // Cleared so that the destructor of Location does not release the same reference again. A
        // failed release turns the open into a failure, but does not hide an earlier cause.
        at.owner = nullptr;
        if (!ReleaseArchive(owner) && !failure) failure = KFILE_ERROR_DELETE_FAILED;
    }
    if (!failure && !top) failure = KFILE_ERROR_DELETE_FAILED;
    if (failure) {
        // A finished stack can still be in hand here, when the open worked and releasing the owner
        // failed; it must not be left behind.
        IOUnit::Release(top);
        PostError(failure, "KFileOpenFileEx - %s", name);
        SetFileCause(cause);
        return 0;
    }
    *out = top;
    return result;
}

bool KFileCloseFile(KFileFileHandle file) { return IOUnit::Release(file); }

bool KFileReadFile(KFileFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead)
{
    // Set before any test, so the caller sees 0 on every failing path and for a read of size 0.
    if (bytesRead) *bytesRead = 0;
    if (!file) return false;
    if (size == 0) return true;
    uint32_t got = 0;
    bool ok = file->Read(buffer, file->position, size, &got);
    if (!ok) {
        // A failed read is tried once more. The position has not moved, so the same range is asked
        // for, and the count is cleared so that nothing from the first try is added to the
        // position.
        got = 0;
        ok = file->Read(buffer, file->position, size, &got);
    }
    if (!ok) {
        if (KFileArchive* archive = file->GetArchive())
            PostText("KFileReadFile - %s - %s", file->GetFilePath(), archive->name.c_str());
        else
            PostText("KFileReadFile - %s", file->GetFilePath());
        return false;
    }
    file->position += got;
    if (bytesRead) *bytesRead = got;
    // A short read still counts as success. If 40 of 100 bytes arrive, the position moves by 40,
    // the result is true and just the count and the error word tell, so callers that need all of
    // it must compare the count.
    if (got < size) SetLastError(KFILE_ERROR_READ_SHORT);
    return true;
}

bool KFileWriteFile(KFileFileHandle file, const void* buffer, uint32_t size)
{
    if (!file || !file->Write(buffer, file->position, size)) return false;
    // Moves on only after a successful write, so a failed one can be repeated at the same place.
    file->position += size;
    return true;
}

uint32_t KFileGetFileSize(KFileFileHandle file)
{
    uint64_t size = 0;
    // 0xFFFFFFFF stands for a null handle or a size that could not be had; KFileLoadFile tests for
    // it.
    return file && file->GetSize(&size) ? uint32_t(size) : 0xFFFFFFFFu;
}

uint32_t KFileGetFileCompressedSize(KFileFileHandle file)
{
    uint64_t size = 0;
    return file && file->GetFileCompressedSize(&size) ? uint32_t(size) : 0xFFFFFFFFu;
}

uint64_t KFileGetFileArchiveOffset(KFileFileHandle file) { return file ? file->GetFileArchiveOffset() : 0; }

bool KFileSetFileTime(KFileFileHandle file, uint32_t low, uint32_t high)
{
    // The cast gives null for a null handle and for units of another type, such as loose files,
    // which have no block record to carry the time.
    auto* stored = dynamic_cast<StoredFileUnit*>(file);
    if (!stored || !stored->GetArchive()) return false;
    KFileArchive* archive = stored->GetArchive();
    RegistryLock lock;
    PrepareArchiveForWrite(archive);
    // The halves join into one 64-bit value: high 1 and low 2 give 0x100000002.
    archive->SetFileTime(stored->GetBlockIndex(), (uint64_t(high) << 32) | low);
    return true;
}

bool KFileCreateFile(KFileArchiveHandle handle, const char* name, uint64_t size, uint32_t createFlags,
                     KFileFileHandle* out)
{
    KFileFileHandle ignored;
    out = ClearedOut(out, &ignored);
    // Refused before the archive reference is taken, so there is nothing to give back.
    if (!name || HasLineEnd(name)) return false;

    KFileArchive* archive = GetArchivePtr(handle, true);
    KFileFileHandle top = nullptr;
    {
        // A stored file is made under the registry lock, which comes before the archive's own as
        // everywhere: the write-back runs under the registry lock and creates files too.
        const bool stored = archive && !(createFlags & KFILE_CREATE_ON_DISK) && archive->TableOwner()->IsArchiveFile();
        RegistryLock registry(stored);
        ArchiveLock lock(archive);
        if (createFlags & KFILE_CREATE_ON_DISK) {
            char path[kKFilePathBufferSize];
            // The copied length equals the name's length only if all of it fitted; a path cut
            // short would create a different file.
            const bool fits = File::IsAbsolutePath(name) ? String::Copy(path, name, sizeof path) == String::Length(name)
                                                         : JoinBasePath(name, path, sizeof path);
            if (fits)
                top = CreateLooseFile(path, name, archive, createFlags);
            else
                PostError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - the name is too long - %s", name);
        } else if (archive) {
            char prefixed[kKFileNameBufferSize];
            KFileArchive* target = archive->TableOwner();
            if (!JoinPrefix(archive->prefix, name, prefixed, sizeof prefixed)) {
                PostError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - the name is too long - %s", name);
            } else if (!target->IsArchiveFile()) {
                std::string path;
                if (FolderArchivePath(target, name, &path))
                    top = CreateLooseFile(path, name, target, createFlags);
                else
                    PostError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - %s - %s",
                              Contain::RefusalText(Contain::CheckRelativeName(name)), name);
            } else {
                // When the tables belong to another archive, that one is locked as well, after the
                // archive the caller named. When both are the same, its lock is already held and
                // null is passed.
                ArchiveLock targetLock(target != archive ? target : nullptr);
                top = CreateStoredFile(target, prefixed, size, createFlags);
            }
        }
    }
    // Comes after the locked block, because this may be the last reference and the archive's lock
    // must not outlive the archive.
    if (archive) ReleaseArchive(archive);
    if (!top) return false;
    *out = top;
    return true;
}

bool KFileCreateDeleteMarker(KFileArchiveHandle handle, const char* name)
{
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;
    const bool archiveFile = archive->IsArchiveFile();
    // The reference served only to look at the archive's kind; KFileCreateFile takes its own from
    // the handle.
    ReleaseArchive(archive);
    if (!archiveFile) return false;
    KFileFileHandle marker = nullptr;
    if (!KFileCreateFile(handle, name, 0, 0, &marker)) return false;
    const bool set = marker->SetDeleteMarker();
    // The close stands first so that it runs even when setting the marker failed; the other way
    // round, the short circuit would leave the file open.
    return KFileCloseFile(marker) && set;
}

uint32_t KFileDeleteFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags)
{
    if ((!handle && !(lookupFlags & KFILE_LOOKUP_DISK_ONLY)) || (lookupFlags & KFILE_LOOKUP_DISK_NAME) || !name) {
        SetLastError(KFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    Location at;
    // Declared after the location and therefore destroyed before it: the registry lock is gone
    // when the owner's reference is released.
    RegistryLock lock;
    switch (LocateFile(handle, name, lookupFlags, at)) {
    case KFILE_LOCATION_STORED: {
        // The prefix comes from the archive that answered, which may be a view, while the entry is
        // removed from the owner of the record. A name too long to join stops the chain before the
        // archive is prepared for writing.
        char prefixed[kKFileNameBufferSize];
        // A removal is a change like any other: the archive must be written back at its close.
        if (!JoinPrefix(at.found->prefix, name, prefixed, sizeof prefixed) || !PrepareArchiveForWrite(at.owner) ||
            !RemoveFileEntry(at.owner, prefixed, at.hashIndex)) {
            SetLastError(KFILE_ERROR_DELETE_FAILED);
            return 0;
        }
        return 1;
    }
    case KFILE_LOCATION_FOLDER:
    case KFILE_LOCATION_DISK:
        if (!File::Delete(at.diskPath.c_str())) {
            SetLastError(KFILE_ERROR_DELETE_FAILED);
            return 0;
        }
        return 2;
    // A name hidden by a delete marker ends up here too and counts as not found.
    default: SetLastError(KFILE_ERROR_FILE_NOT_FOUND); return 0;
    }
}

uint32_t KFileLocateFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, KFileArchiveHandle* out)
{
    if (out) *out = nullptr;
    Location at;
    const uint32_t code = LocateFile(handle, name, lookupFlags, at);
    if (code == KFILE_LOCATION_DELETE_MARKER) return KFILE_LOCATION_NONE;
    // No reference is added for the caller: the one in the location belongs to the owner and is
    // released on return.
    if (out) *out = at.found;
    return code;
}

bool KFileIsDeleted(KFileArchiveHandle handle, const char* name)
{
    Location at;
    return LocateFile(handle, name, 0, at) == KFILE_LOCATION_DELETE_MARKER;
}

// Reads the whole file into a new block and puts extraBytes zero bytes behind it, room for a
// terminator for instance. The reported size leaves the extra bytes out. The caller gives the
// block back with KFileUnloadFile.
bool KFileLoadFile(KFileArchiveHandle handle, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t lookupFlags)
{
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (!buffer) return false;
    KFileFileHandle file = nullptr;
    if (!KFileOpenFileEx(handle, name, lookupFlags, &file)) return false;
    const uint32_t fileSize = KFileGetFileSize(file);
    // Counted in 64 bits: the size and the extra bytes together must not wrap.
    const uint64_t total = uint64_t(fileSize) + extraBytes;
    // A size of 0xFFFFFFF0 with 0x20 extra bytes makes 0x100000010 and is refused; in 32 bits it
    // would have become 0x10.
    if (fileSize == 0xFFFFFFFFu || total > 0xFFFFFFFFull) {
        KFileCloseFile(file);
        PostError(KFILE_ERROR_FILE_INVALID, "KFileLoadFile - %s", name);
        return false;
    }
    // The size is what the record claims: the buffer grows only with the bytes actually read.
    uint8_t* data = nullptr;
    bool refused = false;
    // The old block stays in data when growing fails, so it can still be freed below. The refused
    // flag tells a lack of memory from a failed read.
    const auto grow = [&](uint64_t bytes) {
        void* grown = Memory::TryReallocate(data, size_t(bytes));
        refused = grown == nullptr;
        if (grown) data = static_cast<uint8_t*>(grown);
        return grown != nullptr;
    };
    // The offset places the bytes in the buffer, while the source is the file's own position, so
    // the pieces must be asked for in order and without gaps. A short piece counts as a failure.
    const auto read = [&](uint64_t offset, uint32_t count) {
        uint32_t got = 0;
        return KFileReadFile(file, data + offset, count, &got) && got == count;
    };
    // The last growth makes room for the extra bytes. An empty file with none still gets 1 byte,
    // so success never comes with a null buffer.
    const bool loaded = Memory::FillGrowing(fileSize, grow, read) && grow(total ? total : 1);
    KFileCloseFile(file);
    if (!loaded) {
        Memory::FreeSimple(data);
        if (refused)
            PostError(KFILE_ERROR_FILE_INVALID, "KFileLoadFile - not enough memory for %llu bytes - %s",
                      (unsigned long long)total, name);
        return false;
    }
    std::memset(data + fileSize, 0, extraBytes);
    *buffer = data;
    if (size) *size = fileSize;
    return true;
}

bool KFileUnloadFile(void* buffer)
{
    // The block was made by Memory::TryReallocate, so it goes back through the same memory layer
    // and not through free or delete.
    Memory::FreeSimple(buffer);
    return true;
}
