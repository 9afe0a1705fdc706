/*
 * Answers questions about an open archived file and passes its reads and writes down to the parent
 * unit. A stored file looks its size, offset, flags and checksums up in the archive's tables at
 * each call, by block index; a loose file asks its parent or gives fixed values. Finish clears the
 * archive pointer, after which a stored file's getters answer with false, null or zeros. For a
 * file being created, Write collects the ranges that arrived and Finish turns them into one
 * verdict.
 */
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"

#include "Source/Packages/Kegfile/KFileArchive.h"

#include <algorithm>

using namespace Kegfile;

ArchiveFileUnitBase::ArchiveFileUnitBase(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name)
    : IOUnitOfType(owns, parent), archive(archive), fileName(name ? name : "")
{
    if (archive) AddArchiveRef(archive);
}

bool ArchiveFileUnitBase::Finish()
{
    // The member is cleared before the release, so a second Finish finds null, succeeds and does
    // not give the same reference back twice.
    KFileArchive* held = archive;
    archive = nullptr;
    return !held || ReleaseArchive(held);
}

StoredFileUnit::StoredFileUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name,
                               uint32_t blockIndex)
    : ArchiveFileUnitBase(owns, parent, archive, name), blockIndex(blockIndex)
{}

// Other threads' creates append records and so change the container while this file is open: a
// record is copied under the registry lock. The records themselves never move while files are open
// (the archive keeps them in a deque and compacts them only at its write-back, when none is open), so
// the digest that GetFileMd5 points into is found under the lock and read by its caller without it.
static BlockRecord RecordOf(KFileArchive* archive, uint32_t index) { return RecordCopy(archive, index); }

bool StoredFileUnit::GetSize(uint64_t* size)
{
    if (!archive) return false;
    *size = RecordOf(archive, blockIndex).fileSize;
    return true;
}

bool StoredFileUnit::SetSize(uint64_t) { return false; }

bool StoredFileUnit::GetFileCompressedSize(uint64_t* size)
{
    if (!archive) return false;
    *size = RecordOf(archive, blockIndex).storedSize;
    return true;
}

IOUnit* StoredFileUnit::GetOwnerIOUnit() { return archive ? archive->unit : nullptr; }

uint64_t StoredFileUnit::GetFileArchiveOffset() { return archive ? RecordOf(archive, blockIndex).offset : 0; }

uint64_t StoredFileUnit::GetFileTime()
{
    if (!archive) return 0;
    RegistryLock lock;
    return archive->FileTimeOf(blockIndex);
}

uint32_t StoredFileUnit::GetFileCrc32() { return archive ? RecordOf(archive, blockIndex).crc32 : 0; }

const uint8_t* StoredFileUnit::GetFileMd5()
{
    static const uint8_t zeros[16] = {};
    if (!archive) return zeros;
    RegistryLock lock;
    return archive->Md5Of(blockIndex);
}

uint8_t StoredFileUnit::HasAttributes() { return archive ? RecordOf(archive, blockIndex).attributes : 0; }

bool StoredFileUnit::SetDeleteMarker()
{
    if (!archive) return false;
    RegistryLock lock;
    // The flag is set in the archive's own record, since a change to the copy that RecordOf
    // returns would be lost.
    archive->blocks[blockIndex].flags |= KEG_BLOCK_DELETE_MARKER;
    return true;
}

bool StoredFileUnit::IsEnciphered() { return archive && HasFileKey(RecordOf(archive, blockIndex).flags); }

StoredFileReadUnit::StoredFileReadUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name,
                                       uint32_t blockIndex)
    : StoredFileUnit(owns, parent, archive, name, blockIndex)
{}

bool StoredFileReadUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    // The flag is tested again after the parent's read, so a mismatch marked during that read
    // makes the same call fail, even though bytes may already be in the buffer.
    return !checksumFailed && parent->Read(buffer, offset, size, bytesRead) && !checksumFailed;
}

bool StoredFileReadUnit::Write(const void*, uint64_t, uint32_t) { return false; }

StoredFileWriteUnit::StoredFileWriteUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name,
                                         uint32_t blockIndex, uint64_t size, bool* whole)
    : StoredFileUnit(owns, parent, archive, name, blockIndex), size(size), whole(whole)
{}

bool StoredFileWriteUnit::Read(void*, uint64_t, uint32_t, uint32_t*) { return false; }

bool StoredFileWriteUnit::Write(const void* buffer, uint64_t offset, uint32_t length)
{
    if (!parent->Write(buffer, offset, length)) return false;
    // Only a range the parent accepted counts, cut off at size: with a size of 100, 16 bytes
    // written at 96 cover [96, 100).
    Cover(offset, std::min(offset + length, size));
    return true;
}

bool StoredFileWriteUnit::Finish()
{
    // Cover joins touching ranges, so a complete file is exactly one range from 0 to size; an
    // empty file is whole without a write.
    if (whole) *whole = size == 0 || (covered.size() == 1 && covered[0].first == 0 && covered[0].second == size);
    return ArchiveFileUnitBase::Finish();
}

// Merges [from, to) into the sorted list. With [0, 4) and [8, 12) covered, adding [4, 8) steps
// back to the first range, absorbs both and leaves [0, 12).
void StoredFileWriteUnit::Cover(uint64_t from, uint64_t to)
{
    // A write at or past size arrives here empty or reversed after the cut and adds nothing.
    if (from >= to) return;
    // Writes mostly come in order: the new range usually joins the last one.
    auto it = std::lower_bound(covered.begin(), covered.end(), std::make_pair(from, from));
    if (it != covered.begin() && std::prev(it)->second >= from) --it;
    auto last = it;
    // The <= takes in a range that merely touches; left apart, two such ranges would make Finish
    // call a complete file partial.
    while (last != covered.end() && last->first <= to) {
        from = std::min(from, last->first);
        to = std::max(to, last->second);
        ++last;
    }
    it = covered.erase(it, last);
    covered.insert(it, {from, to});
}

LooseFileUnit::LooseFileUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name,
                             const char* diskPath)
    : ArchiveFileUnitBase(owns, parent, archive, name), diskPath(diskPath ? diskPath : "")
{}

bool LooseFileUnit::GetFileCompressedSize(uint64_t* size) { return parent->GetSize(size); }

const uint8_t* LooseFileUnit::GetFileMd5()
{
    static const uint8_t zeros[16] = {};
    return zeros;
}
