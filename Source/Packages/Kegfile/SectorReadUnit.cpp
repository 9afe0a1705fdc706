#include "Source/Packages/IOUnit/SectorChecksum.h"
#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Source/Packages/Kegfile/WorkerPool.h"

#include "Source/System/Time/Time.h"

#include <algorithm>
#include <cstring>

using namespace Kegfile;

namespace {

// Compressed sectors are read here while there is room; beyond it they are read into the tail of
// their own place in the caller's buffer and expanded in place, so that no read needs more memory.
constexpr uint32_t kStagingSize = 0x20000;

}  // namespace

// One share of a read: its sectors, their place in the caller's buffer, and the part of the
// staging area that the shares before it left.
struct SectorReadUnit::Share {
    SectorReadUnit* unit;
    uint8_t* output;  // where the share's first sector goes
    uint32_t first;   // the share's first sector in the file
    uint32_t count;
    uint8_t* staging;
    uint32_t stagingRoom;
    uint32_t stagingUsed;
    bool ok;
};

namespace {

// Walks the sectors [first, first + count) in runs of compressed sectors (stored shorter than
// expanded) and of stored ones (raw), calling visit(runFirst, runCount, compressed, expanded,
// stored) with the byte sizes of each run.
template <class Unit, class Visit>
bool ForEachRun(const Unit& unit, uint32_t first, uint32_t count, Visit visit)
{
    uint32_t sector = first;
    const uint32_t end = first + count;
    while (sector < end) {
        const bool compressed = unit.IsCompressed(sector);
        uint32_t runEnd = sector + 1;
        while (runEnd < end && unit.IsCompressed(runEnd) == compressed) ++runEnd;
        uint64_t expanded = 0;
        for (uint32_t i = sector; i < runEnd; ++i) expanded += unit.Expanded(i);
        const uint64_t stored = uint64_t(unit.Offset(runEnd)) - unit.Offset(sector);
        if (!visit(sector, runEnd - sector, compressed, uint32_t(expanded), uint32_t(stored))) return false;
        sector = runEnd;
    }
    return true;
}

}  // namespace

IOUnit* SectorReadUnit::Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize, uint32_t blockFlags,
                               uint32_t fileKey, IOUnit* parent, SectorReadUnit** out)
{
    if (out) *out = nullptr;
    if (!parent || fileSize == 0) return parent;
    SectorReadUnit* unit = IOUnitContainer::New<SectorReadUnit>(container, true, fileSize, storedSize, fileSize,
                                                                blockFlags, fileKey, parent);
    if (out) *out = unit;
    return unit;
}

IOUnit* SectorReadUnit::Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize, uint32_t sectorSize,
                               uint32_t blockFlags, uint32_t fileKey, IOUnit* parent)
{
    if (!parent || fileSize == 0) return parent;
    if (sectorSize == 0) {
        IOUnit::Release(parent);
        return nullptr;
    }
    return IOUnitContainer::New<SectorReadUnit>(container, false, fileSize, storedSize, sectorSize, blockFlags, fileKey,
                                                parent);
}

SectorReadUnit::SectorReadUnit(uint8_t owns, bool singleUnit, uint32_t fileSize, uint32_t storedSize,
                               uint32_t sectorSize, uint32_t blockFlags, uint32_t fileKey, IOUnit* parent)
    : IOUnitOfType(owns, parent), singleUnit(singleUnit), tableState(Table::NotLoaded), fileSize(fileSize),
      storedSize(storedSize), sectorSize(sectorSize), blockFlags(blockFlags), fileKey(fileKey)
{
    sectorCount = uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize);
    lastSectorSize = fileSize - (sectorCount - 1) * sectorSize;
}

// The run read ahead: the decoded sectors, and the shares and workers decoding them.
struct SectorReadUnit::Ahead {
    std::vector<uint8_t> bytes;
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t shareCount = 0;
    Share shares[SectorShares::kMax];
    WorkerThread* workers[SectorShares::kMax] = {};
    bool posted[SectorShares::kMax] = {};
    bool collected = true;
    bool ok = false;
};

SectorReadUnit::~SectorReadUnit() { DropAhead(); }

void SectorReadUnit::StartAhead(Ahead*& run, uint32_t first, uint32_t count)
{
    if (first >= sectorCount) return;
    count = std::min(count, sectorCount - first);
    const SectorShares plan = PlanSectorShares(count);
    if (plan.count < 2) return;
    const uint64_t bytes = uint64_t(count - 1) * sectorSize + ExpandedSize(first + count - 1);
    if (!run) run = new Ahead;
    run->bytes.resize(size_t(bytes));
    run->first = first;
    run->count = count;
    run->shareCount = plan.count;
    run->collected = false;
    run->ok = true;
    // Every share goes to a worker: the caller has its own work to do meanwhile.
    GetWorkerPool()->Acquire(plan.count, run->workers);
    for (uint32_t k = 0; k < plan.count; ++k) {
        Share& share = run->shares[k];
        share.unit = this;
        share.first = first + plan.first[k];
        share.count = plan.sectors[k];
        share.output = run->bytes.data() + uint64_t(plan.first[k]) * sectorSize;
        share.staging = nullptr;
        share.stagingRoom = 0;  // compressed sectors are read into the tail of their place
        share.stagingUsed = 0;
        share.ok = run->ok && ReadShare(share);
        run->posted[k] = share.ok && run->workers[k]->Post(&SectorReadUnit::DecodeJob, &share);
        if (!run->posted[k]) share.ok = run->ok = false;
    }
}

bool SectorReadUnit::CollectAhead(Ahead* run)
{
    if (!run) return false;
    if (!run->collected) {
        for (uint32_t k = 0; k < run->shareCount; ++k) {
            if (run->posted[k]) run->workers[k]->Wait();
            run->posted[k] = false;
            run->ok = run->ok && run->shares[k].ok;
        }
        GetWorkerPool()->Release(run->shareCount, run->workers);
        run->collected = true;
    }
    return run->ok;
}

void SectorReadUnit::DropAhead()
{
    for (Ahead*& run : ahead) {
        CollectAhead(run);
        delete run;
        run = nullptr;
    }
}

bool SectorReadUnit::Write(const void*, uint64_t, uint32_t) { return false; }
bool SectorReadUnit::Flush() { return true; }
bool SectorReadUnit::SetSize(uint64_t) { return false; }

bool SectorReadUnit::GetSize(uint64_t* size)
{
    *size = fileSize;
    return true;
}

// Every sector must lie inside the stored data after the table and be no longer stored than
// expanded: a compressed sector read into the tail of its own place is expanded in place, and a
// longer one would make that place start before the buffer.
bool SectorReadUnit::LoadSectorTable()
{
    const uint64_t n = sectorCount;
    const uint64_t shortest = 4 * (n + 1);
    if (shortest > storedSize) return false;
    // The entries are read into the table's own memory and turned into numbers in place.
    table.assign(size_t(n + 2), 0);
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(table.data());
    uint32_t got = 0;
    if (!parent->Read(bytes, 0, uint32_t(4 * (n + 2)), &got) || got < shortest) return false;
    const uint32_t entries = got / 4;
    if (HasFileKey(blockFlags)) DecipherTable(bytes, size_t(entries) * 4, fileKey - 1);
    for (uint32_t i = 0; i < entries; ++i) table[i] = LoadLE32(bytes + size_t(i) * 4);
    if (table[0] < shortest) return false;
    for (uint32_t i = 1; i <= n; ++i)
        if (table[i] <= table[i - 1] || table[i] > storedSize || table[i] - table[i - 1] > ExpandedSize(i - 1))
            return false;

    const bool withChecksumEntry = table[0] - shortest > 3;
    if (!withChecksumEntry) {
        table.resize(size_t(n + 1));
        return true;
    }
    if (entries < n + 2 || table[n + 1] < table[n] || table[n + 1] > storedSize) return false;
    const uint32_t blockSize = table[n + 1] - table[n];
    if (blockSize == 0) return true;
    if (blockSize > 4 * n) return false;
    checksums.assign(size_t(n), 0);
    uint8_t* const block = reinterpret_cast<uint8_t*>(checksums.data());
    uint32_t expanded = uint32_t(4 * n);
    if (!parent->Read(block, table[n], blockSize, nullptr) || !DecompressBuffer(block, &expanded, block, blockSize) ||
        expanded != 4 * n) {
        checksums.clear();
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) checksums[i] = LoadLE32(block + size_t(i) * 4);
    return true;
}

void SectorReadUnit::CheckContents(IOCrc32Callback callback, void* context)
{
    check = callback;
    checkContext = context;
}

// The stored bytes are as many as the record says and lie in the archive (the range unit below
// sees to it); the contents take memory only as they expand.
bool SectorReadUnit::ExpandSingleUnit()
{
    if (storedSize == 0 || storedSize > fileSize) {
        PostText("LoadSectorTable failed");
        return false;
    }
    const uint32_t method = blockFlags & kBlockExpandMask;
    Tarnwick::ByteArray stored;
    bool ok = stored.TrySetSize(storedSize) && parent->Read(stored.data, 0, storedSize, nullptr);
    if (ok && HasFileKey(blockFlags)) DecipherTable(stored.data, storedSize, fileKey);
    if (ok && storedSize == fileSize)
        contents = std::move(stored);
    else if (ok)
        ok = (method == KEG_BLOCK_IMPLODE || method == KEG_BLOCK_COMPRESS) &&
             DecompressClaimed(&contents, fileSize, stored.data, storedSize, method == KEG_BLOCK_IMPLODE);
    if (!ok) {
        PostText("ReadSectors/DecompressData failed");
        return false;
    }
    return !check || check(checkContext, Tarnwick::CalculateCrc32(contents.data, contents.size, 0));
}

bool SectorReadUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (bytesRead) *bytesRead = 0;
    if (size == 0) return true;
    if (tableState == Table::NotLoaded) {
        tableState = (singleUnit ? ExpandSingleUnit() : LoadSectorTable()) ? Table::Loaded : Table::Failed;
        if (tableState == Table::Failed && !singleUnit) PostText("LoadSectorTable failed");
        if (tableState == Table::Failed) contents.SetSize(0);
    }
    if (tableState == Table::Failed) return false;
    if (offset + size > fileSize) {
        if (!bytesRead || offset > fileSize) return false;
        size = uint32_t(fileSize - offset);
        if (size == 0) return true;
    }
    if (singleUnit) {
        std::memcpy(buffer, contents.data + offset, size);
        if (bytesRead) *bytesRead = size;
        return true;
    }
    // Whole sectors only: the align unit above sees to it.
    if (offset % sectorSize != 0 || ((offset + size) % sectorSize != 0 && offset + size != fileSize)) return false;

    const uint32_t first = uint32_t(offset / sectorSize);
    const uint32_t count = uint32_t((offset + size + sectorSize - 1) / sectorSize) - first;
    const bool inOrder = first == nextSector;
    nextSector = first + count;
    if (ahead[0] && !ahead[0]->collected) {
        // The first run read ahead serves a read of exactly that run; any other read drops both.
        const bool match = ahead[0]->first == first && ahead[0]->count == count;
        if (CollectAhead(ahead[0]) && match) {
            std::memcpy(buffer, ahead[0]->bytes.data(), size);
            // The second run is on its way; the one after it starts in the place of the first.
            std::swap(ahead[0], ahead[1]);
            if (ahead[0] && !ahead[0]->collected) StartAhead(ahead[1], ahead[0]->first + ahead[0]->count, count);
            if (bytesRead) *bytesRead = size;
            return true;
        }
        CollectAhead(ahead[1]);
    }
    const SectorShares plan = PlanSectorShares(count);
    Share shares[SectorShares::kMax];
    WorkerThread* workers[SectorShares::kMax] = {};
    bool posted[SectorShares::kMax] = {};
    const uint32_t workerCount = plan.count - 1;
    GetWorkerPool()->Acquire(workerCount, workers);

    if (staging.empty() && !table.empty()) staging.resize(std::min<size_t>(kStagingSize, storedSize));
    uint8_t* const out = static_cast<uint8_t*>(buffer);
    uint32_t stagingUsed = 0;
    bool ok = true;
    for (uint32_t k = 0; k < plan.count && ok; ++k) {
        Share& share = shares[k];
        share.unit = this;
        share.first = first + plan.first[k];
        share.count = plan.sectors[k];
        share.output = out + uint64_t(plan.first[k]) * sectorSize;
        share.staging = staging.data() + stagingUsed;
        share.stagingRoom = uint32_t(staging.size()) - stagingUsed;
        share.stagingUsed = 0;
        share.ok = ReadShare(share);
        ok = share.ok;
        if (!ok) break;
        stagingUsed += share.stagingUsed;
        // Share k is decoded while share k + 1 is read from the parent.
        if (k < workerCount && workers[k]->Post(&SectorReadUnit::DecodeJob, &share))
            posted[k] = true;
        else
            share.ok = DecodeShare(share);
    }
    for (uint32_t k = 0; k < workerCount; ++k)
        if (posted[k]) workers[k]->Wait();
    GetWorkerPool()->Release(workerCount, workers);
    for (uint32_t k = 0; k < plan.count && ok; ++k) ok = shares[k].ok;
    if (!ok) {
        PostText("ReadSectors/DecompressData failed");
        return false;
    }
    if (inOrder) {
        StartAhead(ahead[0], first + count, count);
        if (ahead[0] && !ahead[0]->collected) StartAhead(ahead[1], ahead[0]->first + ahead[0]->count, count);
    }
    if (bytesRead) *bytesRead = size;
    return true;
}

// The sector helpers that ForEachRun asks.
namespace {

struct ReadTableView {
    const std::vector<uint32_t>& table;
    uint32_t sectorSize;
    uint32_t lastSectorSize;
    uint32_t sectorCount;
    uint32_t Expanded(uint32_t sector) const { return sector + 1 == sectorCount ? lastSectorSize : sectorSize; }
    uint32_t Offset(uint32_t sector) const { return table[sector]; }
    bool IsCompressed(uint32_t sector) const { return table[sector + 1] - table[sector] != Expanded(sector); }
};

}  // namespace

bool SectorReadUnit::ReadShare(Share& share)
{
    const ReadTableView view{table, sectorSize, lastSectorSize, sectorCount};
    uint8_t* place = share.output;
    return ForEachRun(view, share.first, share.count,
                      [&](uint32_t runFirst, uint32_t, bool compressed, uint32_t expanded, uint32_t stored) {
                          uint8_t* target = place;
                          if (compressed && stored <= share.stagingRoom - share.stagingUsed) {
                              target = share.staging + share.stagingUsed;
                              share.stagingUsed += stored;
                          } else if (compressed) {
                              target = place + (expanded - stored);
                          }
                          place += expanded;
                          return parent->Read(target, table[runFirst], stored, nullptr);
                      });
}

bool SectorReadUnit::DecodeShare(const Share& share)
{
    const ReadTableView view{table, sectorSize, lastSectorSize, sectorCount};
    uint8_t* place = share.output;
    uint32_t stagingUsed = 0;
    // The same walk as the read step, so that every run is found where that step put it.
    return ForEachRun(view, share.first, share.count,
                      [&](uint32_t runFirst, uint32_t runCount, bool compressed, uint32_t expanded, uint32_t stored) {
                          uint8_t* const output = place;
                          place += expanded;
                          if (!compressed) return CheckSectors(output, runFirst, runCount);
                          uint8_t* input = output + (expanded - stored);
                          if (stored <= share.stagingRoom - stagingUsed) {
                              input = share.staging + stagingUsed;
                              stagingUsed += stored;
                          }
                          return DecompressData(output, input, runFirst, runCount);
                      });
}

void SectorReadUnit::DecodeJob(void* argument)
{
    Share* share = static_cast<Share*>(argument);
    share->ok = share->unit->DecodeShare(*share);
}

bool SectorReadUnit::CheckSectors(uint8_t* data, uint32_t first, uint32_t count) const
{
    const bool enciphered = HasFileKey(blockFlags);
    if (!enciphered && checksums.empty()) return true;
    for (uint32_t sector = first; sector < first + count; ++sector) {
        const uint32_t length = ExpandedSize(sector);
        if (enciphered) DecipherTable(data, length, fileKey + sector);
        if (!checksums.empty() && checksums[sector] != 0 && checksums[sector] != SectorChecksum(data, length))
            return false;
        data += length;
    }
    return true;
}

bool SectorReadUnit::DecompressData(uint8_t* output, uint8_t* input, uint32_t first, uint32_t count) const
{
    const bool enciphered = HasFileKey(blockFlags);
    const uint32_t method = blockFlags & kBlockExpandMask;
    for (uint32_t sector = first; sector < first + count; ++sector) {
        const uint32_t stored = StoredSize(sector);
        const uint32_t expanded = ExpandedSize(sector);
        if (enciphered) DecipherTable(input, stored, fileKey + sector);
        if (!checksums.empty() && checksums[sector] != 0 && checksums[sector] != SectorChecksum(input, stored))
            return false;
        uint32_t produced = expanded;
        bool decoded = false;
        if (method == KEG_BLOCK_IMPLODE)
            decoded = DecompressImploded(output, &produced, input, stored);
        else if (method == KEG_BLOCK_COMPRESS)
            decoded = DecompressBuffer(output, &produced, input, stored);
        if (!decoded || produced != expanded) return false;
        input += stored;
        output += expanded;
    }
    return true;
}
