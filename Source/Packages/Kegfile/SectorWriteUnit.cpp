#include "Source/Packages/IOUnit/SectorChecksum.h"
#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Source/Packages/Kegfile/WorkerPool.h"

#include <algorithm>

using namespace Kegfile;

namespace {

// A long write is compressed and written in batches of about this many bytes, so that the staging
// buffer stays small however much a caller hands over at once; a batch still holds enough sectors
// to give every share of the pool several.
constexpr uint32_t kBatchBytes = 4u << 20;
constexpr uint32_t kBatchSectorsAtLeast = 4 * SectorShares::kMax;

// The checksum block is compressed with zero runs alone.
const KFileCompressionMethod kChecksumBlockMethod = {KEG_COMPRESS_SPARSE, 0};

}  // namespace

// One share of a batch: its sectors, their contents, and the stretch of the staging buffer that
// its stored sectors go to, one after another.
struct SectorWriteUnit::Share {
    SectorWriteUnit* unit;
    const uint8_t* input;
    uint8_t* staging;
    uint32_t first;  // the share's first sector in the file
    uint32_t count;
    uint32_t storedBytes;
    bool checksummed;
    bool ok;
};

IOUnit* SectorWriteUnit::Create(IOUnitContainer* container, const std::vector<KFileCompressionMethod>& candidates,
                                uint32_t fileSize, StoredSizeCallback callback, SectorWriteUnit** out, IOUnit* parent)
{
    if (out) *out = nullptr;
    if (!parent || fileSize == 0 || candidates.empty()) return parent;
    auto* unit =
        IOUnitContainer::New<SectorWriteUnit>(container, true, candidates, fileSize, fileSize, callback, parent);
    if (out) *out = unit;
    return unit;
}

IOUnit* SectorWriteUnit::Create(IOUnitContainer* container, const std::vector<KFileCompressionMethod>& candidates,
                                uint32_t fileSize, uint32_t sectorSize, StoredSizeCallback callback,
                                SectorWriteUnit** out, IOUnit* parent)
{
    if (out) *out = nullptr;
    if (!parent || fileSize == 0) return parent;
    if (sectorSize == 0) {
        IOUnit::Release(parent);
        return nullptr;
    }
    auto* unit =
        IOUnitContainer::New<SectorWriteUnit>(container, false, candidates, fileSize, sectorSize, callback, parent);
    if (out) *out = unit;
    return unit;
}

SectorWriteUnit::SectorWriteUnit(uint8_t owns, bool singleUnit, const std::vector<KFileCompressionMethod>& candidates,
                                 uint32_t fileSize, uint32_t sectorSize, StoredSizeCallback callback, IOUnit* parent)
    : IOUnitOfType(owns, parent), singleUnit(singleUnit), fileSize(fileSize), sectorSize(sectorSize),
      candidates(candidates), callback(callback)
{
    sectorCount = uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize);
    lastSectorSize = fileSize - (sectorCount - 1) * sectorSize;
    if (singleUnit) {
        table.assign(2, 0);
        return;
    }
    checksums.assign(sectorCount, 0);
    table.assign(size_t(sectorCount) + 2, 0);
    table[0] = 4 * (sectorCount + 2);
}

bool SectorWriteUnit::Read(void*, uint64_t, uint32_t, uint32_t*) { return false; }
bool SectorWriteUnit::SetSize(uint64_t) { return false; }

bool SectorWriteUnit::GetSize(uint64_t* size)
{
    *size = std::min<uint64_t>(uint64_t(sectorsWritten) * sectorSize, fileSize);
    return true;
}

bool SectorWriteUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    if (size == 0) return true;
    const uint64_t end = offset + size;
    // In order and in whole sectors: a sector compressed from part of its contents would be stored
    // for good with the rest missing.
    if (end > fileSize || offset != uint64_t(sectorsWritten) * sectorSize || (end % sectorSize != 0 && end != fileSize))
        return false;
    const uint32_t batchSectors = std::max(kBatchBytes / sectorSize, kBatchSectorsAtLeast);
    const uint8_t* input = static_cast<const uint8_t*>(buffer);
    uint32_t left = size;
    // A write refused part-way counts for nothing, so that it can be tried again from its start.
    const uint32_t writtenBefore = sectorsWritten;
    const uint8_t checksumsBefore = checksumsPresent;
    while (left > 0) {
        const uint32_t count = std::min<uint32_t>(batchSectors, (left + sectorSize - 1) / sectorSize);
        const uint32_t bytes = uint32_t(std::min<uint64_t>(uint64_t(count) * sectorSize, left));
        if (!WriteSectors(input, sectorsWritten, count, bytes)) {
            sectorsWritten = writtenBefore;
            checksumsPresent = checksumsBefore;
            return false;
        }
        sectorsWritten += count;
        input += bytes;
        left -= bytes;
    }
    return sectorsWritten < sectorCount || CompleteFile();
}

bool SectorWriteUnit::WriteSectors(const uint8_t* input, uint32_t first, uint32_t count, uint32_t bytes)
{
    if (staging.size() < bytes) staging.resize(bytes);
    const SectorShares plan = PlanSectorShares(count);
    Share shares[SectorShares::kMax];
    for (uint32_t k = 0; k < plan.count; ++k) {
        const uint64_t at = uint64_t(plan.first[k]) * sectorSize;
        shares[k] = {this, input + at, staging.data() + at, first + plan.first[k], plan.sectors[k], 0, false, true};
    }
    // Every share but the first goes to a worker, which may start at once; the first is compressed
    // here meanwhile.
    WorkerThread* workers[SectorShares::kMax] = {};
    bool posted[SectorShares::kMax] = {};
    const uint32_t workerCount = plan.count - 1;
    GetWorkerPool()->Acquire(workerCount, workers);
    for (uint32_t k = 1; k < plan.count; ++k)
        posted[k] = workers[k - 1]->Post(&SectorWriteUnit::CompressJob, &shares[k]);
    shares[0].ok = CompressSectors(shares[0]);

    // The stored sectors reach the parent share by share, in file order.
    bool ok = true;
    for (uint32_t k = 0; k < plan.count; ++k) {
        Share& share = shares[k];
        if (k > 0 && posted[k])
            workers[k - 1]->Wait();
        else if (k > 0)
            share.ok = CompressSectors(share);
        ok = ok && share.ok;
        if (!ok) continue;
        for (uint32_t i = share.first; i < share.first + share.count; ++i) {
            const uint64_t next = uint64_t(table[i]) + table[i + 1];
            if (next > 0xFFFFFFFFu) ok = false;
            table[i + 1] = uint32_t(next);
        }
        ok = ok && parent->Write(share.staging, table[share.first], share.storedBytes);
        if (ok && share.checksummed) checksumsPresent = 1;
    }
    GetWorkerPool()->Release(workerCount, workers);
    return ok;
}

void SectorWriteUnit::CompressJob(void* argument)
{
    Share* share = static_cast<Share*>(argument);
    share->ok = share->unit->CompressSectors(*share);
}

// Leaves each sector's stored size in its table slot (entry 1 + sector), for the caller to turn
// into offsets.
bool SectorWriteUnit::CompressSectors(Share& share)
{
    const uint8_t* input = share.input;
    uint8_t* output = share.staging;
    for (uint32_t sector = share.first; sector < share.first + share.count; ++sector) {
        const uint32_t expanded = ExpandedSize(sector);
        uint32_t stored = expanded;
        bool wantsChecksum = false;
        if (!CompressBuffer(output, &stored, &wantsChecksum, input, expanded, uint32_t(candidates.size()),
                            candidates.data()))
            return false;
        // Every slot is set, so that a write tried again after a failure leaves no stale value.
        if (!singleUnit) {
            checksums[sector] = wantsChecksum ? SectorChecksum(output, stored) : 0;
            share.checksummed = share.checksummed || wantsChecksum;
        }
        table[sector + 1] = stored;
        input += expanded;
        output += stored;
        share.storedBytes += stored;
    }
    return true;
}

bool SectorWriteUnit::CompleteFile()
{
    if (singleUnit) {
        if (callback) callback(context, table[1]);
        return true;
    }
    // The checksums and the table take their stored form in their own memory: they are not needed
    // again once the file is complete.
    const uint32_t n = sectorCount;
    table[n + 1] = table[n];
    if (checksumsPresent) {
        uint8_t* const block = reinterpret_cast<uint8_t*>(checksums.data());
        for (uint32_t i = 0; i < n; ++i) StoreLE32(block + size_t(i) * 4, checksums[i]);
        uint32_t length = 4 * n;
        bool unused = false;
        if (!CompressBuffer(block, &length, &unused, block, length, 1, &kChecksumBlockMethod) ||
            uint64_t(table[n]) + length > 0xFFFFFFFFu || !parent->Write(block, table[n], length))
            return false;
        table[n + 1] = table[n] + length;
    }
    const uint32_t stored = table[n + 1];
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(table.data());
    for (size_t i = 0; i < table.size(); ++i) StoreLE32(bytes + i * 4, table[i]);
    if (!parent->Write(bytes, 0, uint32_t(table.size() * 4))) return false;
    if (callback) callback(context, stored);
    return true;
}
