// A stored file's read stack: the units between the archive's bytes and the contents.
#include "Source/Packages/IOUnit/IOChecksumUnit.h"
#include "Source/Packages/IOUnit/IOLockUnit.h"
#include "Source/Packages/IOUnit/IORangeUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFileFiles.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/SectorUnits.h"

using namespace Tarnwick;
using namespace Kegfile;

namespace {

bool CompareCrc32(void* context, uint32_t crc32)
{
    auto* file = static_cast<StoredFileReadUnit*>(context);
    if (file->GetFileCrc32() == crc32) return true;
    file->MarkChecksumFailed();
    PostText("KFileReadFile - CRC-32 mismatch - %s", file->GetFileName());
    return false;
}

}  // namespace

namespace Kegfile {

// A single unit is expanded whole by its reader, which also checks the contents' CRC-32 at once:
// no align unit above it has to hold the size the record claims before the unit has shown it.
StoredFileUnit* BuildReadStack(KFileArchive* owner, const char* name, uint32_t blockIndex)
{
    const BlockRecord record = RecordCopy(owner, blockIndex);
    // An empty file has no stored bytes at all, whatever its flags say.
    const bool plain = IsPlainBlock(record.flags) || record.fileSize == 0;
    const bool single = !plain && (record.flags & KEG_BLOCK_SINGLE_UNIT) != 0;
    const bool checked = record.crc32 != 0 && (plain || single || !(record.flags & KEG_BLOCK_SECTOR_CRC));
    const bool withCrcUnit = checked && !single;

    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(IORangeUnit), !plain ? sizeof(SectorReadUnit) : 0,
                                                         withCrcUnit ? sizeof(IOCrc32Unit) : 0, sizeof(IOLockUnit),
                                                         sizeof(StoredFileReadUnit)});
    void* const blockStart = block.next;
    IOUnit::AddRef(owner->unit);
    const uint64_t stored = plain ? record.fileSize : record.storedSize;
    IOUnit* unit = IORangeUnit::Create(&block, record.offset, record.offset + stored, owner->unit);
    if (!unit) {
        IOUnitContainer::Free(blockStart);
        return nullptr;
    }
    SectorReadUnit* singleReader = nullptr;
    if (!plain) {
        uint32_t key = 0;
        if (HasFileKey(record.flags))
            key = FileKey(name, uint32_t(record.offset - owner->headerPosition), record.fileSize, record.flags);
        unit = single ? SectorReadUnit::Create(&block, record.fileSize, record.storedSize, record.flags, key, unit,
                                               &singleReader)
                      : SectorReadUnit::Create(&block, record.fileSize, record.storedSize, owner->sectorSize,
                                               record.flags, key, unit);
    }
    IOChecksumUnit* crcUnit = nullptr;
    if (unit && withCrcUnit) unit = IOCrc32Unit::Create(&block, record.fileSize, &CompareCrc32, false, &crcUnit, unit);
    if (unit && !plain && !single) unit = PushAlignForSectors(owner->sectorSize, true, true, true, unit);
    if (unit) unit = IOLockUnit::Create(&block, unit);
    if (!unit) return nullptr;
    StoredFileReadUnit* top = IOUnitContainer::New<StoredFileReadUnit>(&block, unit, owner, name, blockIndex);
    if (crcUnit) crcUnit->SetContext(top);
    if (singleReader && checked) singleReader->CheckContents(&CompareCrc32, top);
    return top;
}

}  // namespace Kegfile
