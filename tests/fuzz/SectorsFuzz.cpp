// The sector reader called directly on arbitrary stored data (both stored forms, every block flag
// that changes how units decode, enciphered or not), and the writer's round trip through the reader.
//
// Invariants:
//   - a read never reports more than the file holds, and a whole read gives the file size;
//   - reading the whole file at once with the pool's worker shares, with the calling thread alone,
//     and sector by sector all agree: the same bytes, or a failure (a whole read fails exactly when
//     some sector of it fails);
//   - what the writer stores, with any candidates and any sector size, reads back as the contents,
//     with worker shares and without.
#include "FuzzSupport.h"

#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Streams/MemoryUnit.h"

#include <cstring>

namespace {

using StreamsTest::MemoryUnit;
using namespace Kegfile;

struct Layout {
    bool singleUnit;
    uint32_t fileSize, sectorSize, flags, key;
};

IOUnit* OpenReader(const Layout& layout, const std::string& stored)
{
    MemoryUnit* unit = MemoryUnit::Create(std::vector<uint8_t>(stored.begin(), stored.end()));
    if (layout.singleUnit) {
        return SectorReadUnit::Create(nullptr, layout.fileSize, uint32_t(stored.size()), layout.flags, layout.key,
                                      unit);
    }
    return SectorReadUnit::Create(nullptr, layout.fileSize, uint32_t(stored.size()), layout.sectorSize, layout.flags,
                                  layout.key, unit);
}

// The whole file in one read; false when it fails.
bool ReadWhole(const Layout& layout, const std::string& stored, uint32_t shares, std::string* out)
{
    LimitSectorShares(shares);
    IOUnit* reader = OpenReader(layout, stored);
    FUZZ_CHECK(reader != nullptr, "a reader is made for a parent and a sector size");
    std::string bytes(layout.fileSize, '\0');
    uint32_t got = 0;
    const bool ok = reader->Read(&bytes[0], 0, layout.fileSize, &got);
    IOUnit::Release(reader);
    LimitSectorShares(0);
    if (ok) {
        FUZZ_CHECK(got == layout.fileSize, "a whole read that succeeds gives the whole file");
        *out = bytes;
    }
    return ok;
}

void CheckReader(Fuzz::Input& in)
{
    Layout layout;
    const uint8_t shape = in.Byte();
    layout.singleUnit = (shape & 1) != 0;
    layout.sectorSize = 512u << ((shape >> 1) % 4);
    layout.flags = KEG_BLOCK_EXISTS;
    if (shape & 0x10)
        layout.flags |= KEG_BLOCK_COMPRESS;
    else if (shape & 0x20)
        layout.flags |= KEG_BLOCK_IMPLODE;
    if (shape & 0x40) layout.flags |= KEG_BLOCK_SECTOR_CRC;
    layout.key = (shape & 0x80) ? in.U32() | 1 : 0;
    if (layout.key != 0) layout.flags |= KEG_BLOCK_ENCIPHERED;
    layout.fileSize = in.U16() % 40000;
    const std::string stored = in.Rest();
    if (layout.fileSize == 0) return;  // the parent itself serves an empty file

    std::string pooled, alone;
    const bool pooledOk = ReadWhole(layout, stored, 0, &pooled);
    const bool aloneOk = ReadWhole(layout, stored, 1, &alone);
    FUZZ_CHECK(pooledOk == aloneOk, "worker shares and the calling thread alone agree on success");
    FUZZ_CHECK(!pooledOk || pooled == alone, "worker shares and the calling thread alone give the same bytes");

    // Sector by sector through one reader (the single-unit form has one unit: the whole file).
    const uint32_t step = layout.singleUnit ? layout.fileSize : layout.sectorSize;
    IOUnit* reader = OpenReader(layout, stored);
    bool everyOk = true;
    for (uint32_t at = 0; at < layout.fileSize; at += step) {
        const uint32_t n = std::min(step, layout.fileSize - at);
        std::string piece(n, '\0');
        uint32_t got = 0;
        const bool ok = reader->Read(&piece[0], at, n, &got);
        if (!ok) {
            everyOk = false;
            continue;
        }
        FUZZ_CHECK(got == n, "a sector read gives the whole sector");
        FUZZ_CHECK(!pooledOk || std::memcmp(piece.data(), pooled.data() + at, n) == 0,
                   "a sector read alone gives the bytes of the whole read");
    }
    IOUnit::Release(reader);
    FUZZ_CHECK(everyOk == pooledOk, "a whole read fails exactly when one of its sectors fails");
}

struct StoredReport {
    uint32_t size = 0, reports = 0;
};

void Report(void* context, uint32_t storedSize)
{
    auto* report = static_cast<StoredReport*>(context);
    report->size = storedSize;
    ++report->reports;
}

void CheckRoundTrip(Fuzz::Input& in)
{
    static const uint8_t kMasks[] = {0x02, 0x10, 0x20, 0x22, 0x30, 0x12, 0x32, 0x08};
    const uint8_t shape = in.Byte();
    const bool singleUnit = (shape & 1) != 0;
    const uint32_t sectorSize = 512u << ((shape >> 1) % 4);
    std::vector<KFileCompressionMethod> candidates;
    for (uint32_t n = (shape >> 3) % 3; n != 0; --n) {
        candidates.push_back({kMasks[in.Byte() % 8], uint8_t(in.Byte() % 3)});
    }
    const std::string contents = in.Rest();
    const uint32_t size = uint32_t(contents.size());
    if (size == 0 || (singleUnit && candidates.empty())) return;  // no writer: the parent is given back

    MemoryUnit* parent = MemoryUnit::Create();
    IOUnit::AddRef(parent);
    SectorWriteUnit* writer = nullptr;
    IOUnit* top = singleUnit ? SectorWriteUnit::Create(nullptr, candidates, size, &Report, &writer, parent)
                             : SectorWriteUnit::Create(nullptr, candidates, size, sectorSize, &Report, &writer, parent);
    FUZZ_CHECK(top != nullptr && writer != nullptr, "a writer is made");
    StoredReport report;
    writer->SetContext(&report);
    FUZZ_CHECK(writer->Write(contents.data(), 0, size), "the writer takes the whole file in one write");
    IOUnit::Release(top);
    const std::string stored(parent->data.begin(), parent->data.end());
    IOUnit::Release(parent);
    FUZZ_CHECK(report.reports == 1 && report.size == stored.size(), "the stored size is reported once, as written");

    const Layout layout{singleUnit, size, sectorSize, KEG_BLOCK_EXISTS | KEG_BLOCK_COMPRESS, 0};
    for (uint32_t shares : {0u, 1u}) {
        std::string back;
        FUZZ_CHECK(ReadWhole(layout, stored, shares, &back), "what the writer stored reads back");
        FUZZ_CHECK(back == contents, "what the writer stored reads back as the contents");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    if (in.Byte() & 1) {
        CheckRoundTrip(in);
    } else {
        CheckReader(in);
    }
    return 0;
}
