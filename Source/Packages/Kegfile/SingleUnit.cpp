/*
 * Converts a whole file between its contents and one stored unit, in a single call each way. The
 * reader fetches the stored bytes from its parent, deciphers them, then copies or expands them,
 * and keeps nothing between reads, so each read decodes again. The writer compresses in memory,
 * passes the result to its parent at offset 0 and then reports the stored length through the
 * callback. Equal stored and file sizes mark a raw unit.
 */
#include "Source/Packages/Kegfile/SingleUnit.h"

#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/KegHash.h"

#include <cstring>

using namespace Kegfile;

IOUnit* SingleUnitReadUnit::Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                                   uint32_t blockFlags, uint32_t fileKey, IOUnit* parent)
{
    if (!parent || fileSize == 0)
        return parent;
    return IOUnitContainer::New<SingleUnitReadUnit>(container, fileSize, storedSize, blockFlags, fileKey, parent);
}

SingleUnitReadUnit::SingleUnitReadUnit(uint8_t owns, uint32_t fileSize, uint32_t storedSize, uint32_t blockFlags,
                                       uint32_t fileKey, IOUnit* parent)
    : IOUnitOfType(owns, parent), fileSize(fileSize), storedSize(storedSize), blockFlags(blockFlags), fileKey(fileKey)
{
}

bool SingleUnitReadUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (size == 0)
        return true;
    // A read past the end is cut only when bytesRead can report it: for a 100-byte file, asking
    // for 150 gives 100 with bytesRead and fails without it.
    if (offset != 0 || (!bytesRead && size > fileSize))
        return false;
    std::vector<uint8_t> contents(fileSize);
    std::vector<uint8_t> stored(storedSize);
    bool decoded = storedSize == 0 || parent->Read(stored.data(), 0, storedSize, nullptr);
    if (decoded) {
        // Deciphering comes before any expanding, and applies to raw units too, because the cipher
        // lies over the stored form.
        if (HasFileKey(blockFlags))
            DecipherTable(stored.data(), stored.size(), fileKey);
        uint32_t produced = fileSize;
        // The size test comes before the flags, since a unit that gained nothing is stored raw
        // even where the flags name a compression.
        if (storedSize == fileSize)
            std::memcpy(contents.data(), stored.data(), fileSize);
        else if ((blockFlags & kBlockExpandMask) == KEG_BLOCK_IMPLODE)
            decoded = DecompressImploded(contents.data(), &produced, stored.data(), storedSize);
        else if ((blockFlags & kBlockExpandMask) == KEG_BLOCK_COMPRESS)
            decoded = DecompressBuffer(contents.data(), &produced, stored.data(), storedSize);
        else
            decoded = false;
        // A unit that expands to 90 bytes for a 100-byte file is refused rather than returned with
        // a zero-filled tail.
        decoded = decoded && produced == fileSize;
    }
    if (!decoded) {
        PostText("ReadSectors/DecompressData failed");
        return false;
    }
    const uint32_t count = size < fileSize ? size : fileSize;
    std::memcpy(buffer, contents.data(), count);
    if (bytesRead)
        *bytesRead = count;
    return true;
}

bool SingleUnitReadUnit::Write(const void*, uint64_t, uint32_t) { return false; }
bool SingleUnitReadUnit::Flush() { return true; }
bool SingleUnitReadUnit::SetSize(uint64_t) { return false; }

bool SingleUnitReadUnit::GetSize(uint64_t* size)
{
    *size = fileSize;
    return true;
}

IOUnit* SingleUnitWriteUnit::Create(IOUnitContainer* container, const std::vector<KFileCompressionMethod>& candidates,
                                    uint32_t fileSize, StoredSizeCallback callback, SingleUnitWriteUnit** out,
                                    IOUnit* parent)
{
    if (out)
        *out = nullptr;
    if (!parent || fileSize == 0)
        return parent;
    auto* unit = IOUnitContainer::New<SingleUnitWriteUnit>(container, candidates, fileSize, callback, parent);
    if (out)
        *out = unit;
    return unit;
}

// The unit keeps its own copy of the candidate list, so the caller's need not outlive it.
SingleUnitWriteUnit::SingleUnitWriteUnit(uint8_t owns, const std::vector<KFileCompressionMethod>& candidates,
                                         uint32_t fileSize, StoredSizeCallback callback, IOUnit* parent)
    : IOUnitOfType(owns, parent), candidates(candidates), fileSize(fileSize), callback(callback)
{
}

bool SingleUnitWriteUnit::Read(void*, uint64_t, uint32_t, uint32_t*) { return false; }
bool SingleUnitWriteUnit::SetSize(uint64_t) { return false; }

bool SingleUnitWriteUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    if (size == 0)
        return true;
    if (written || offset != 0 || size != fileSize)
        return false;
    // Without candidates the unit stays raw: it is still a complete, readable file.
    std::vector<uint8_t> stored(fileSize);
    // Stays at fileSize when there are no candidates, which is the length the reader takes as raw.
    uint32_t storedLength = fileSize;
    bool wantsChecksum = false;
    if (candidates.empty())
        std::memcpy(stored.data(), buffer, fileSize);
    else if (!CompressBuffer(stored.data(), &storedLength, &wantsChecksum, buffer, fileSize,
                             uint32_t(candidates.size()), candidates.data()))
        return false;
    if (!parent->Write(stored.data(), 0, storedLength))
        return false;
    // Set only after the parent has accepted the data, so a failed write can be tried again, while
    // a second write after success is refused and the callback cannot run twice.
    written = true;
    // The context is null unless SetContext was called before this write.
    if (callback)
        callback(context, storedLength);
    return true;
}

bool SingleUnitWriteUnit::GetSize(uint64_t* size)
{
    *size = written ? fileSize : 0;
    return true;
}
