// Copies of files into an archive: the stored bytes as they are where both archives agree, else the
// contents written anew.
#include "Source/Packages/IOUnit/IORangeUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFileArchive.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Tarnwick;
using namespace Kegfile;

namespace {

// Upper bound in bytes (131072) for one read and write, and so for the copy buffer, whatever the
// size of the file.
constexpr uint32_t kCopyChunk = 0x20000;

// The result is false in every case, so a caller can report and return in one statement. The texts
// go through "%s" so that a percent sign in them is not taken as a format.
bool CopyFailed(uint32_t code, const char* print, const char* post)
{
    DebugPrintf("%s", print);
    PostError(code, "%s", post);
    return false;
}

// Releases a new copy that failed and takes it out of the target again; the copy's own failure is
// what the caller sees.
bool CopyDiscarded(KFileFileHandle copy, KFileArchiveHandle target, const char* name, uint32_t createFlags,
                   uint32_t code, const char* print, const char* post)
{
    // The copy is closed before its name is deleted, and CopyFailed runs last so that its code
    // replaces whatever the close or the delete left in the error word.
    KFileCloseFile(copy);
    KFileDeleteFile(target, name, (createFlags & KFILE_CREATE_ON_DISK) ? 9 : 0);
    return CopyFailed(code, print, post);
}

// Copies size bytes from source to copy at the same offsets.
bool CopyBytes(IOUnit* source, KFileFileHandle copy, uint64_t size, bool* readFailed)
{
    // A size of 0 gives an empty buffer, skips the loop and succeeds. For 300000 bytes the chunks
    // are 131072, 131072 and 37856. readFailed is set only on failure, so callers may look at it
    // only then.
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(size, kCopyChunk)));
    for (uint64_t offset = 0; offset < size;) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(size - offset, kCopyChunk));
        if (!source->Read(buffer.data(), offset, chunk, nullptr)) {
            *readFailed = true;
            return false;
        }
        if (!copy->Write(buffer.data(), offset, chunk)) {
            *readFailed = false;
            return false;
        }
        offset += chunk;
    }
    return true;
}

bool InternalCopyFileFast(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags)
{
    IOUnit* owner = source->GetOwnerIOUnit();
    if (!owner)
        return CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast: sourceFile->GetOwnerIOUnit() returned NULL\n",
                          "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    uint64_t stored = 0;
    if (!source->GetFileCompressedSize(&stored))
        return CopyFailed(KFILE_ERROR_INVALID_HANDLE,
                          "InternalCopyFileFast: sourceFile->GetFileCompressedSize() failed\n",
                          "InternalCopyFileFast - KFILE_ERROR_INVALID_HANDLE");
    // The range covers just the file's stored bytes, so CopyBytes can count from 0. With start
    // 4096 and 1000 stored bytes it runs from 4096 to 5096, and offset 0 of the range is 4096 in
    // the owner unit.
    const uint64_t start = source->GetFileArchiveOffset();
    IOUnit::AddRef(owner);
    IOUnit* range = IORangeUnit::Create(start, start + stored, owner);
    if (!range) {
        DebugPrintf("InternalCopyFileFast: IORangeUnit::Create(%lld, %lld) failed\n", (long long)start,
                    (long long)(start + stored));
        PostError(KFILE_ERROR_BAD_COPY_RANGE, "InternalCopyFileFast - KFILE_ERROR_BAD_COPY_RANGE");
        return false;
    }

    bool result = false;
    // Checksum flags belong to the whole target archive, not to one file, so they are saved here
    // and must be put back. They are 0 during the copy because the bytes written are the stored
    // form; CRC32 and MD5 describe the contents and are taken from the source's record.
    uint32_t savedChecksumFlags = 0;
    if (!KFileGetChecksumFlags(target, &savedChecksumFlags)) {
        CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast: KFileGetChecksumFlags() failed\n",
                   "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    } else if (!KFileSetChecksumFlags(target, 0)) {
        CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast: KFileSetChecksumFlags() failed\n",
                   "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    } else {
        KFileFileHandle copy = nullptr;
        // The bytes are already in their stored form, so the file is created without the
        // compression and single-unit flags; otherwise they would be processed a second time. The
        // size passed is the stored one too. For 10000 bytes stored as 4000, the file is created
        // with 4000, and the record is then given fileSize 10000 and the source's flags.
        const uint32_t plainFlags = createFlags & ~uint32_t(KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT);
        if (!KFileCreateFile(target, name, stored, plainFlags, &copy)) {
            CopyFailed(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileFast: KFileCreateFile() failed\n",
                       "InternalCopyFileFast - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        } else {
            // The copy takes over the source's description; its offset and stored size stay its own.
            if (auto* created = dynamic_cast<StoredFileUnit*>(copy)) {
                // Records and their extras are guarded by the registry lock. It covers only this
                // block, so it is not held during the long byte copy.
                RegistryLock lock;
                KFileArchive* from = source->GetArchive();
                KFileArchive* to = created->GetArchive();
                // The static_cast relies on KFileCopyFile, which takes the fast way only after a
                // dynamic_cast to StoredFileUnit has succeeded.
                const uint32_t fromIndex = static_cast<StoredFileUnit*>(source)->GetBlockIndex();
                const BlockRecord& src = from->blocks[fromIndex];
                BlockRecord& dst = to->blocks[created->GetBlockIndex()];
                dst.fileSize = src.fileSize;
                dst.crc32 = src.crc32;
                to->SetMd5(created->GetBlockIndex(), from->Md5Of(fromIndex));
                to->SetFileTime(created->GetBlockIndex(), from->FileTimeOf(fromIndex));
                dst.flags = src.flags;
                dst.attributes = src.attributes;
            }
            bool readFailed = false;
            if (!CopyBytes(range, copy, stored, &readFailed)) {
                if (readFailed)
                    CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_READ_FAILED,
                                  "InternalCopyFileFast: Read() failed\n",
                                  "InternalCopyFileFast - KFILE_ERROR_COPY_READ_FAILED");
                else
                    CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_WRITE_FAILED,
                                  "InternalCopyFileFast: Write() failed\n",
                                  "InternalCopyFileFast - KFILE_ERROR_COPY_WRITE_FAILED");
            } else if (!KFileCloseFile(copy)) {
                // The handle counts as used up even when its close failed, so null is passed to
                // keep it from being closed twice; the name is still deleted from the target.
                CopyDiscarded(nullptr, target, name, createFlags, KFILE_ERROR_COPY_CLOSE_FAILED,
                              "InternalCopyFileFast: Release() failed\n",
                              "InternalCopyFileFast - KFILE_ERROR_COPY_CLOSE_FAILED");
            } else {
                result = true;
            }
        }
        // Reached after a failed create or copy as well as after success, so the target gets its
        // own flags back on every path that had set them to 0.
        KFileSetChecksumFlags(target, savedChecksumFlags);
    }
    IOUnit::Release(range);
    return result;
}

bool InternalCopyFileSlow(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags)
{
    uint64_t size = 0;
    // Contents must stay below 4 GiB: 4294967295 bytes is the largest size accepted. A size that
    // cannot be read is refused with the same error.
    if (!source->GetSize(&size) || size >= (1ull << 32)) {
        DebugPrintf("InternalCopyFileSlow: source file is too large\n");
        PostError(KFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    KFileFileHandle copy = nullptr;
    // Here createFlags go through unchanged, since the contents are written anew and stored as the
    // caller asks, not as the source was.
    if (!KFileCreateFile(target, name, size, createFlags, &copy))
        return CopyFailed(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow: KFileCreateFile() failed\n",
                          "InternalCopyFileSlow - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    const uint64_t time = source->GetFileTime();
    // The 64-bit time is handed over as its low and high halves. A failure is only printed, and
    // the copy goes on.
    if (!KFileSetFileTime(copy, uint32_t(time), uint32_t(time >> 32)))
        DebugPrintf("InternalCopyFileSlow: KFileSetFileTime() failed\n");
    bool readFailed = false;
    if (!CopyBytes(source, copy, size, &readFailed))
        return readFailed ? CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_READ_FAILED,
                                          "InternalCopyFileSlow: Read() failed\n",
                                          "InternalCopyFileSlow - KFILE_ERROR_COPY_READ_FAILED")
                          : CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_WRITE_FAILED,
                                          "InternalCopyFileSlow: Write() failed\n",
                                          "InternalCopyFileSlow - KFILE_ERROR_COPY_WRITE_FAILED");
    // As in the fast copy, the handle is not used again after a failed close, and only the name is
    // removed.
    if (!KFileCloseFile(copy))
        return CopyDiscarded(nullptr, target, name, createFlags, KFILE_ERROR_COPY_CLOSE_FAILED,
                             "InternalCopyFileSlow: Release() failed\n",
                             "InternalCopyFileSlow - KFILE_ERROR_COPY_CLOSE_FAILED");
    return true;
}

}  // namespace

bool KFileCopyFile(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags)
{
    // A null source fails without posting an error.
    if (!source) return false;
    bool fast = false;
    // Copies on disk and enciphered sources go the slow way, where the contents are read through
    // the source file and not taken as raw stored bytes.
    if (!(createFlags & KFILE_CREATE_ON_DISK) && !source->IsEnciphered()) {
        KFileArchive* from = source->GetArchive();
        // The reference keeps the target alive while it is examined. For an unregistered handle
        // the result is null, and fast stays false.
        KFileArchive* to = GetArchivePtr(target, true);
        // Stored bytes are cut into the source archive's sectors: in an archive of another sector
        // size they would be read in the wrong pieces.
        fast = from && from->IsArchiveFile() && dynamic_cast<StoredFileUnit*>(source) && to && to->IsArchiveFile() &&
               from->TableOwner()->sectorSize == to->TableOwner()->sectorSize;
        if (to) ReleaseArchive(to);
    }
    // The fast way keeps the source's record flags, so compression asked for in createFlags has an
    // effect only in the slow one.
    return fast ? InternalCopyFileFast(source, target, name, createFlags)
                : InternalCopyFileSlow(source, target, name, createFlags);
}
