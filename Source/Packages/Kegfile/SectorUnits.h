// The sector units: the stored form of a compressed archived file turned into its contents and
// back.
//
// A compressed file is kept either as one unit (the single-unit form) or cut into sectors of the
// archive's sector size, each stored on its own (the sectored form):
//
//     [sector offset table: N + 2 u32][sector 0] ... [sector N - 1][sector checksum block]
//
// Entry i of the table is where sector i begins, entry N where the last sector ends and entry
// N + 1 where the checksum block ends; entry 0 is the table's own size, so a table of N + 1
// entries (no checksum block) is told apart by it. A stored sector as long as its contents is raw;
// a shorter one is compressed (a method byte, or imploded as a whole). Stored units of enciphered
// files are enciphered with the file key plus the sector index, the table with the file key
// minus 1; the checksum block never is.
//
// Both units sit on a range unit over the stored data. The sectored reader and the writers sit under
// an align unit whose block size is the sector size (the file size for the single-unit writer), so
// they only ever see whole sectors. The single-unit reader expands its unit whole at the first read
// and then serves any range itself: the memory it takes grows with what the unit really expands to,
// never with the size its record claims.
// Every read from and write to the parent happens on the calling thread, in file order; the
// deciphering, checking, expanding and compressing of long runs of sectors is shared out over the
// archive library's worker pool. The units take no lock: one call at a time per unit.
#pragma once

#include "Source/Packages/IOUnit/IOChecksumUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/Memory/Memory.h"

#include <cstdint>
#include <vector>

// ---- shares -----------------------------------------------------------------------------------

// How a run of sectors is split between the calling thread and the pool's workers.
struct SectorShares {
    static const uint32_t kMax = 8;
    uint32_t count;          // number of shares, 1 to kMax
    uint32_t first[kMax];    // each share's first sector, counted from the run's start
    uint32_t sectors[kMax];  // each share's number of sectors, in order
};

// Fewer than 8 sectors make one share; a longer run makes min(sectors / 4, processors, 8) shares
// of sectors / shares sectors each, the first (sectors mod shares) shares one more.
SectorShares PlanSectorShares(uint32_t sectorCount);

// Caps the number of shares of every later call (0 lifts the cap); for measurements that compare
// the pool with the calling thread alone.
void LimitSectorShares(uint32_t maxShares);

// ---- reading ----------------------------------------------------------------------------------

class SectorReadUnit final : public IOUnitOfType<kSectorReadUnitType> {
public:
    // The single-unit form: one unit of storedSize bytes holds the whole file. *out (when given)
    // receives the new unit, or null.
    static IOUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize, uint32_t blockFlags,
                          uint32_t fileKey, IOUnit* parent, SectorReadUnit** out = nullptr);
    // The sectored form. fileKey is 0 for a file that is not enciphered.
    // Both forms: a null parent gives null; a file of size 0 has no stored bytes and gives the
    // parent itself. A sector size of 0 releases the parent and gives null.
    static IOUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize, uint32_t sectorSize,
                          uint32_t blockFlags, uint32_t fileKey, IOUnit* parent);

    // Sectored form: reads whole sectors: the offset is a multiple of the sector size, and the read
    // ends at a multiple of it or at the end of the file (with bytesRead given, a read past the end
    // is cut there). The first read loads and checks the sector table and the checksums; a table
    // that fails ("LoadSectorTable failed") fails every read from then on. A checksum mismatch, a
    // sector that does not expand to exactly its size, or a stored form that the block flags
    // cannot decode fails the read ("ReadSectors/DecompressData failed"). Sectors are decoded
    // straight into the buffer.
    // Single-unit form: any range; the first read expands the whole unit and hands the contents to
    // the check (when one is set). A unit that fails to expand, or whose check fails, fails every
    // read from then on.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;  // false
    bool Flush() override;                                                    // true
    bool GetSize(uint64_t* size) override;                                    // the file size
    bool SetSize(uint64_t size) override;                                     // false

    // The single-unit form: the CRC-32 of the whole contents goes to check(context, crc) as soon as
    // they are expanded, and a false answer fails the read.
    void CheckContents(IOCrc32Callback check, void* context);

    SectorReadUnit(uint8_t owns, bool singleUnit, uint32_t fileSize, uint32_t storedSize, uint32_t sectorSize,
                   uint32_t blockFlags, uint32_t fileKey, IOUnit* parent);
    ~SectorReadUnit() override;

    struct Share;
    struct Ahead;

private:
    enum class Table : uint8_t { NotLoaded, Loaded, Failed };

    bool LoadSectorTable();
    // Reads and expands the single unit and checks its contents; posts what failed.
    bool ExpandSingleUnit();
    uint32_t ExpandedSize(uint32_t sector) const { return sector + 1 == sectorCount ? lastSectorSize : sectorSize; }
    uint32_t StoredSize(uint32_t sector) const { return table[sector + 1] - table[sector]; }
    // The read step of a share (calling thread) and its decode step (a worker or the caller).
    bool ReadShare(Share& share);
    bool DecodeShare(const Share& share);
    static void DecodeJob(void* share);
    bool CheckSectors(uint8_t* data, uint32_t first, uint32_t count) const;
    bool DecompressData(uint8_t* output, uint8_t* input, uint32_t first, uint32_t count) const;
    // Reading ahead: after the second of two reads in file order, the next two runs of as many
    // sectors are read from the parent and decoded by workers while the caller works on what it
    // got; a read of exactly the first run takes it from there, and the run after the second starts
    // in its place. Two runs, so that the workers decode the second while the caller copies out the
    // first and reads the third from the parent. Whatever does not fit that pattern is read as
    // before.
    static const uint32_t kRunsAhead = 2;
    void StartAhead(Ahead*& run, uint32_t first, uint32_t count);
    // Waits for a run read ahead (null: none) and gives its workers back; true when it decoded
    // without a fault.
    bool CollectAhead(Ahead* run);
    void DropAhead();

    uint8_t singleUnit;
    Table tableState;
    uint32_t fileSize;
    uint32_t storedSize;
    uint32_t sectorSize;
    uint32_t lastSectorSize;
    uint32_t sectorCount;
    uint32_t blockFlags;
    uint32_t fileKey;
    std::vector<uint32_t> table;       // sectorCount + 1 offsets in the stored data (+1 with checksums)
    std::vector<uint32_t> checksums;   // empty, or one per sector
    std::vector<uint8_t> staging;      // where compressed sectors are read to, made at the first read
    Tarnwick::ByteArray contents;      // the single unit expanded
    uint32_t nextSector = UINT32_MAX;  // where the last read ended
    Ahead* ahead[kRunsAhead] = {};     // the runs read ahead, in file order, when there are any
    IOCrc32Callback check = nullptr;
    void* checkContext = nullptr;
};

// ---- writing ----------------------------------------------------------------------------------

// Called once, when the whole file has been stored, with the stored size.
typedef void (*StoredSizeCallback)(void* context, uint32_t storedSize);

class SectorWriteUnit final : public IOUnitOfType<kSectorWriteUnitType> {
public:
    // The single-unit form: the whole file is compressed as one unit. A file of size 0, or an empty
    // candidate list, needs no writer: the parent itself is given back.
    static IOUnit* Create(IOUnitContainer* container, const std::vector<KFileCompressionMethod>& candidates,
                          uint32_t fileSize, StoredSizeCallback callback, SectorWriteUnit** out, IOUnit* parent);
    // The sectored form; with no candidates every sector is stored raw (and checksummed). A file
    // of size 0 gives the parent itself; a sector size of 0 releases the parent and gives null.
    // Both forms: a null parent gives null; *out (when given) receives the new unit, or null.
    static IOUnit* Create(IOUnitContainer* container, const std::vector<KFileCompressionMethod>& candidates,
                          uint32_t fileSize, uint32_t sectorSize, StoredSizeCallback callback, SectorWriteUnit** out,
                          IOUnit* parent);

    // Takes the contents in order: each write starts at the first sector not yet written and
    // covers whole sectors, but for the one that ends the file. A write that breaks this fails and
    // changes nothing. The write that completes the file also writes the checksum block and the
    // sector table, then reports the stored size to the callback.
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;  // false
    // min(sectors written x sector size, file size).
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;  // false

    // The context the callback receives.
    void SetContext(void* context) { this->context = context; }

    SectorWriteUnit(uint8_t owns, bool singleUnit, const std::vector<KFileCompressionMethod>& candidates,
                    uint32_t fileSize, uint32_t sectorSize, StoredSizeCallback callback, IOUnit* parent);

    struct Share;

private:
    // Compresses and writes sectors [first, first + count), which start at input.
    bool WriteSectors(const uint8_t* input, uint32_t first, uint32_t count, uint32_t bytes);
    bool CompressSectors(Share& share);
    static void CompressJob(void* share);
    // Writes the checksum block and the table and reports the stored size.
    bool CompleteFile();
    uint32_t ExpandedSize(uint32_t sector) const { return sector + 1 == sectorCount ? lastSectorSize : sectorSize; }

    uint8_t singleUnit;
    uint8_t checksumsPresent = 0;
    uint32_t fileSize;
    uint32_t sectorSize;
    uint32_t lastSectorSize;
    uint32_t sectorCount;
    uint32_t sectorsWritten = 0;
    std::vector<KFileCompressionMethod> candidates;
    std::vector<uint32_t> checksums;  // one per sector (sectored form)
    std::vector<uint32_t> table;      // sectorCount + 2 entries; the single unit keeps {0, stored size}
    std::vector<uint8_t> staging;     // compressed sectors on their way to the parent
    StoredSizeCallback callback;
    void* context = nullptr;
};
