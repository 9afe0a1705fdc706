// The sector reader and writer on their own, over a memory parent: the stored layout, the checks
// of the reader, the writer's rules, and where the work happens.
#include "ImplodeTestEncoder.h"
#include "KegTestSupport.h"
#include "MemoryUnit.h"
#include "SectorTestData.h"
#include "fixtures/SameBytes.h"

#include "Source/Packages/IOUnit/SectorChecksum.h"
#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Source/System/Time/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Kegfile::KEG_BLOCK_COMPRESS;
using Kegfile::KEG_BLOCK_ENCIPHERED;
using Kegfile::KEG_BLOCK_IMPLODE;
using Kegfile::LoadLE32;
using Kegfile::StoreLE32;
using SectorTest::Compress;
using SectorTest::MixedContents;
using StreamsTest::MemoryUnit;

namespace {

using Methods = std::vector<KFileCompressionMethod>;

// What a writer left: the parent's bytes and the reported stored size.
struct Stored {
    std::vector<uint8_t> bytes;
    uint32_t reported = 0;
    uint32_t reports = 0;
};

void Report(void* context, uint32_t storedSize)
{
    auto* stored = static_cast<Stored*>(context);
    stored->reported = storedSize;
    ++stored->reports;
}

// Writes the contents through a sectored writer in writes of chunk bytes (whole sectors).
Stored WriteSectored(const std::string& data, uint32_t sectorSize, const Methods& methods, uint32_t chunk)
{
    Stored stored;
    StreamsTest::MemoryStack stack;
    SectorWriteUnit* writer = nullptr;
    stack.unit =
        SectorWriteUnit::Create(nullptr, methods, uint32_t(data.size()), sectorSize, &Report, &writer, stack.parent);
    EXPECT_NE(nullptr, writer);
    if (!writer) return stored;
    writer->SetContext(&stored);
    for (size_t at = 0; at < data.size(); at += chunk)
        EXPECT_TRUE(writer->Write(data.data() + at, at, uint32_t(std::min<size_t>(chunk, data.size() - at))));
    stored.bytes = stack.parent->data;
    return stored;
}

// A reader over a copy of the stored bytes; the memory parent stays reachable through *parent.
IOUnit* OpenSectored(const std::vector<uint8_t>& bytes, uint32_t fileSize, uint32_t sectorSize,
                     uint32_t flags = KEG_BLOCK_COMPRESS, uint32_t key = 0, MemoryUnit** parent = nullptr)
{
    MemoryUnit* unit = MemoryUnit::Create(bytes);
    if (parent) *parent = unit;
    return SectorReadUnit::Create(nullptr, fileSize, uint32_t(bytes.size()), sectorSize, flags, key, unit);
}

std::string ReadAll(IOUnit* unit, uint64_t size, bool* ok)
{
    std::string out(size_t(size), '\0');
    *ok = unit->Read(&out[0], 0, uint32_t(size), nullptr);
    return out;
}

std::vector<uint32_t> TableOf(const std::vector<uint8_t>& bytes, uint32_t entries)
{
    std::vector<uint32_t> table(entries);
    for (uint32_t i = 0; i < entries; ++i) table[i] = LoadLE32(&bytes[size_t(i) * 4]);
    return table;
}

// Puts a stored image together by hand: the sector table (with the checksum entry unless told
// otherwise), the units, then the checksum block as given (empty: no block). With a key, the table
// and the units are enciphered as a writer with keys would.
std::vector<uint8_t> BuildStored(std::vector<std::string> units, const std::string& checksumBlock = "",
                                 bool checksumEntry = true, uint32_t key = 0)
{
    const uint32_t n = uint32_t(units.size());
    const uint32_t entries = n + (checksumEntry ? 2 : 1);
    std::vector<uint32_t> table(entries);
    table[0] = 4 * entries;
    for (uint32_t i = 0; i < n; ++i) table[i + 1] = table[i] + uint32_t(units[i].size());
    if (checksumEntry) table[n + 1] = table[n] + uint32_t(checksumBlock.size());
    std::vector<uint8_t> bytes(size_t(4) * entries);
    for (uint32_t i = 0; i < entries; ++i) StoreLE32(&bytes[size_t(i) * 4], table[i]);
    if (key) Kegfile::EncipherTable(bytes.data(), bytes.size(), key - 1);
    for (uint32_t i = 0; i < n; ++i) {
        if (key) Kegfile::EncipherTable(&units[i][0], units[i].size(), key + i);
        bytes.insert(bytes.end(), units[i].begin(), units[i].end());
    }
    bytes.insert(bytes.end(), checksumBlock.begin(), checksumBlock.end());
    return bytes;
}

std::string ChecksumBlock(const std::vector<uint32_t>& sums)
{
    std::string block(sums.size() * 4, '\0');
    for (size_t i = 0; i < sums.size(); ++i) StoreLE32(reinterpret_cast<uint8_t*>(&block[i * 4]), sums[i]);
    return block;
}

uint32_t Sum(const std::string& unit) { return SectorChecksum(unit.data(), uint32_t(unit.size())); }

}  // namespace

TEST(SectorUnits, SharePlan)
{
    const uint32_t cpus = Tarnwick::System::GetCpuCount();
    struct Case {
        uint32_t sectors;
        uint32_t limit;
        std::vector<uint32_t> expected;  // with at least as many processors as shares
    };
    const Case cases[] = {
        {0, 0, {0}},     {7, 0, {7}},  // short runs stay on the calling thread
        {8, 0, {4, 4}},  {9, 0, {5, 4}},
        {11, 0, {6, 5}}, {100, 3, {34, 33, 33}},
        {100, 1, {100}}, {1000, 0, {125, 125, 125, 125, 125, 125, 125, 125}},  // never more than 8
    };
    for (const Case& c : cases) {
        if (c.expected.size() > cpus) continue;
        LimitSectorShares(c.limit);
        const SectorShares plan = PlanSectorShares(c.sectors);
        LimitSectorShares(0);
        ASSERT_EQ(c.expected.size(), plan.count) << c.sectors << " sectors";
        uint32_t first = 0;
        for (uint32_t i = 0; i < plan.count; ++i) {
            EXPECT_EQ(c.expected[i], plan.sectors[i]) << c.sectors << " sectors, share " << i;
            EXPECT_EQ(first, plan.first[i]);
            first += plan.sectors[i];
        }
    }
    // On any machine: the shares cover the run, in order, the longer ones first.
    const SectorShares plan = PlanSectorShares(33);
    EXPECT_EQ(std::min(cpus, 8u), plan.count);
    uint32_t total = 0;
    for (uint32_t i = 0; i < plan.count; ++i) {
        total += plan.sectors[i];
        if (i > 0) {
            EXPECT_LE(plan.sectors[i], plan.sectors[i - 1]);
        }
    }
    EXPECT_EQ(33u, total);
}

// Every method and sector size: the layout a writer leaves (table, checksums per sector, stored
// size) and the contents read back whole, sector by sector and in runs; the stored bytes do not
// depend on how the work was shared out.
TEST(SectorUnits, WrittenLayoutRoundTrips)
{
    const Methods methodSets[] = {
        {},  // every sector raw and checksummed
        {{0x20, 0}},
        {{0x02, 0}},
        {{0x10, 0}},
        {{0x22, 0}},
        {{0x08, 0}},  // implode never gains: raw
        {{0x02, 1}, {0x12, 0}, {0x20, 0}},
    };
    const uint32_t sectorSizes[] = {512, 4096};
    for (const Methods& methods : methodSets) {
        for (uint32_t sectorSize : sectorSizes) {
            for (uint32_t sectors : {1u, 3u, 9u, 40u}) {
                const uint32_t size = sectors * sectorSize - (sectors % 2 ? 17 : 0);
                const std::string data = MixedContents(size, sectors + sectorSize);
                const std::string what = "mask " + std::to_string(methods.empty() ? 0 : methods[0].mask) + ", " +
                                         std::to_string(sectorSize) + " x " + std::to_string(sectors);
                const Stored stored = WriteSectored(data, sectorSize, methods, sectorSize * 4);
                ASSERT_EQ(1u, stored.reports) << what;
                ASSERT_EQ(stored.bytes.size(), stored.reported) << what;

                // The table: N + 2 rising entries, the first its own size.
                const std::vector<uint32_t> table = TableOf(stored.bytes, sectors + 2);
                EXPECT_EQ(4 * (sectors + 2), table[0]) << what;
                std::vector<uint32_t> expectedSums(sectors, 0);
                for (uint32_t i = 0; i < sectors; ++i) {
                    ASSERT_LT(table[i], table[i + 1]) << what;
                    const uint32_t expanded = i + 1 == sectors ? size - i * sectorSize : sectorSize;
                    const std::string unit(stored.bytes.begin() + table[i], stored.bytes.begin() + table[i + 1]);
                    ASSERT_LE(unit.size(), expanded) << what;
                    const bool selfChecked = unit.size() < expanded && (uint8_t(unit[0]) & ~0x12) == 0;
                    expectedSums[i] = selfChecked ? 0 : Sum(unit);
                }
                // The checksum block: one per sector that zlib or bzip2 do not check, zero runs.
                const bool anySum = std::any_of(expectedSums.begin(), expectedSums.end(), [](uint32_t s) { return s; });
                std::vector<uint8_t> block(stored.bytes.begin() + table[sectors], stored.bytes.end());
                EXPECT_EQ(anySum, !block.empty()) << what;
                if (!block.empty()) {
                    std::vector<uint8_t> sums(4 * sectors);
                    uint32_t produced = uint32_t(sums.size());
                    ASSERT_TRUE(DecompressBuffer(sums.data(), &produced, block.data(), uint32_t(block.size())));
                    ASSERT_EQ(sums.size(), produced);
                    EXPECT_EQ(expectedSums, TableOf(sums, sectors)) << what;
                    if (block.size() < sums.size()) {
                        EXPECT_EQ(0x20, block[0]) << what;
                    }
                }

                LimitSectorShares(1);
                const Stored alone = WriteSectored(data, sectorSize, methods, size);
                LimitSectorShares(0);
                EXPECT_TRUE(stored.bytes == alone.bytes) << what << ": the calling thread alone wrote other bytes";

                IOUnit* reader = OpenSectored(stored.bytes, size, sectorSize);
                bool ok = false;
                EXPECT_TRUE(TarnwickTest::SameBytes(ReadAll(reader, size, &ok), data)) << what;
                EXPECT_TRUE(ok) << what;
                for (uint32_t step : {1u, 5u}) {
                    for (uint32_t first = 0; first < sectors; first += step) {
                        const uint32_t offset = first * sectorSize;
                        const uint32_t length = std::min(step * sectorSize, size - offset);
                        std::string part(length, '\0');
                        ASSERT_TRUE(reader->Read(&part[0], offset, length, nullptr)) << what << " at " << offset;
                        EXPECT_TRUE(part == data.substr(offset, length)) << what << " at " << offset;
                    }
                }
                IOUnit::Release(reader);
            }
        }
    }
}

TEST(SectorUnits, ThreeZlibSectorsHaveNoChecksumBlock)
{
    std::string data;
    while (data.size() < 3 * 4096) data += "Emberfall world data " + std::to_string(data.size()) + "\n";
    data.resize(3 * 4096 - 1000);
    const Stored stored = WriteSectored(data, 4096, {{0x02, 0}}, 4096 * 3);
    const std::vector<uint32_t> table = TableOf(stored.bytes, 5);
    EXPECT_EQ(20u, table[0]);
    EXPECT_EQ(table[3], table[4]);
    EXPECT_EQ(table[4], stored.reported);
    EXPECT_EQ(stored.bytes.size(), stored.reported);
}

// The reader's checks, one damage at a time, on a file of three 512-byte sectors stored as zlib,
// raw and zero runs. A damaged table fails the first read and every later one without touching
// the parent again; a damaged sector fails the read that meets it.
TEST(SectorUnits, DamagedStoredFormsFailTheRead)
{
    const uint32_t S = 512;
    std::string data;
    while (data.size() < S) data += "text that zlib shortens ";
    data.resize(S);
    const std::vector<uint8_t> noise = StreamsTest::RandomBytes(S, 7);  // nothing shortens it
    data.append(noise.begin(), noise.end());
    std::string last(S - 100, '\0');
    last.replace(200, 5, "hello");
    data += last;
    const std::string unit0 = Compress(data.substr(0, S), {0x02, 0});
    const std::string unit1 = data.substr(S, S);
    const std::string unit2 = Compress(last, {0x20, 0});
    ASSERT_LT(unit0.size(), S);
    ASSERT_LT(unit2.size(), last.size());
    const std::string sums = ChecksumBlock({0, Sum(unit1), Sum(unit2)});
    const uint32_t size = uint32_t(data.size());

    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> build;
        const char* text;  // posted on failure; null: the read succeeds
        bool tableFails;
        uint32_t flags;
    };
    auto withTable = [&](std::function<void(std::vector<uint8_t>&)> change) {
        return [=] {
            std::vector<uint8_t> bytes = BuildStored({unit0, unit1, unit2}, sums);
            change(bytes);
            return bytes;
        };
    };
    auto flipped = [](std::string unit, size_t at) {
        unit[at] ^= 0x40;
        return unit;
    };
    const char* table = "LoadSectorTable failed";
    const char* sector = "ReadSectors/DecompressData failed";
    const Case cases[] = {
        {"intact",
         [&] {
             return BuildStored({unit0, unit1, unit2}, sums);
         },
         nullptr, false, KEG_BLOCK_COMPRESS},
        {"two equal entries", withTable([](std::vector<uint8_t>& b) { StoreLE32(&b[8], LoadLE32(&b[4])); }), table,
         true, KEG_BLOCK_COMPRESS},
        {"an entry past the stored data",
         withTable([](std::vector<uint8_t>& b) { StoreLE32(&b[12], uint32_t(b.size() + 1)); }), table, true,
         KEG_BLOCK_COMPRESS},
        {"entry 0 inside the table", withTable([](std::vector<uint8_t>& b) { StoreLE32(&b[0], 8); }), table, true,
         KEG_BLOCK_COMPRESS},
        {"a sector stored longer than it is",
         [&] {
             return BuildStored({unit0, unit1 + std::string(40, 'x'), unit2}, sums);
         },
         table, true, KEG_BLOCK_COMPRESS},
        {"a table shorter than N + 1 entries", [] { return std::vector<uint8_t>(12, 0); }, table, true,
         KEG_BLOCK_COMPRESS},
        {"a checksum block longer than 4 N",
         [&] {
             return BuildStored({unit0, unit1, unit2}, sums + "x");
         },
         table, true, KEG_BLOCK_COMPRESS},
        {"a checksum block that expands short",
         [&] {
             return BuildStored({unit0, unit1, unit2}, std::string("\x20\0\0\0\x08\x05", 6));
         },
         table, true, KEG_BLOCK_COMPRESS},
        {"a raw sector that fails its checksum",
         [&] {
             return BuildStored({unit0, flipped(unit1, 9), unit2}, sums);
         },
         sector, false, KEG_BLOCK_COMPRESS},
        {"a zero-run sector that fails its checksum",
         [&] {
             return BuildStored({unit0, unit1, flipped(unit2, unit2.size() - 2)}, sums);
         },
         sector, false, KEG_BLOCK_COMPRESS},
        {"damaged zlib data",
         [&] {
             return BuildStored({flipped(unit0, unit0.size() / 2), unit1, unit2}, sums);
         },
         sector, false, KEG_BLOCK_COMPRESS},
        {"a sector that expands short",
         [&] {
             return BuildStored({Compress(data.substr(0, S - 1), {0x02, 0}), unit1, unit2}, sums);
         },
         sector, false, KEG_BLOCK_COMPRESS},
        {"neither implode nor a method byte",
         [&] {
             return BuildStored({unit0, unit1, unit2}, sums);
         },
         sector, false, 0x400},
        // Unchecked sectors are taken as they are.
        {"a damaged raw sector whose checksum is 0",
         [&] {
             return BuildStored({unit0, flipped(unit1, 9), unit2}, ChecksumBlock({0, 0, Sum(unit2)}));
         },
         nullptr, false, KEG_BLOCK_COMPRESS},
        {"a table of N + 1 entries",
         [&] {
             return BuildStored({unit0, flipped(unit1, 9), unit2}, "", false);
         },
         nullptr, false, KEG_BLOCK_COMPRESS},
        {"an empty checksum block",
         [&] {
             return BuildStored({unit0, flipped(unit1, 9), unit2});
         },
         nullptr, false, KEG_BLOCK_COMPRESS},
    };
    for (const Case& c : cases) {
        MemoryUnit* parent = nullptr;
        IOUnit* reader = OpenSectored(c.build(), size, S, c.flags, 0, &parent);
        std::string out(size, '\0');
        const bool ok = reader->Read(&out[0], 0, size, nullptr);
        EXPECT_EQ(c.text == nullptr, ok) << c.what;
        if (c.text) {
            EXPECT_EQ(c.text, KegTest::LastPosted()) << c.what;
        } else if (std::string(c.what) == "intact") {
            EXPECT_TRUE(out == data);
        }
        if (c.tableFails) {
            const size_t calls = parent->calls.size();
            EXPECT_FALSE(reader->Read(&out[0], 0, S, nullptr)) << c.what;
            EXPECT_EQ(calls, parent->calls.size()) << c.what << ": the table was read again";
        }
        IOUnit::Release(reader);
    }
}

// A raw sector of zeros has the checksum 0, which would mean "unchecked": it is stored as
// 0xFFFFFFFF, and only that matches it.
TEST(SectorUnits, ZeroChecksumIsStoredAsAllOnes)
{
    const std::string zeros(512, '\0');
    EXPECT_EQ(0xFFFFFFFFu, Sum(zeros));
    const Stored stored = WriteSectored(zeros + "tail", 512, {}, 1024);
    const std::vector<uint32_t> table = TableOf(stored.bytes, 4);
    std::vector<uint8_t> sums(8);
    uint32_t produced = 8;
    ASSERT_TRUE(DecompressBuffer(sums.data(), &produced, &stored.bytes[table[2]], table[3] - table[2]));
    EXPECT_EQ(0xFFFFFFFFu, LoadLE32(sums.data()));

    for (uint32_t stored0 : {0xFFFFFFFFu, 1u}) {
        IOUnit* reader = OpenSectored(BuildStored({zeros, "tail"}, ChecksumBlock({stored0, Sum("tail")})), 516, 512);
        bool ok = false;
        ReadAll(reader, 516, &ok);
        EXPECT_EQ(stored0 == 0xFFFFFFFFu, ok) << stored0;
        IOUnit::Release(reader);
    }
}

// Enciphered files (table with key - 1, sector i with key + i, only whole words) and files of the
// whole-unit implode form.
TEST(SectorUnits, EncipheredAndImplodedSectors)
{
    const uint32_t S = 1024;
    const std::string data = MixedContents(3 * S - 3, 11);  // a last sector not made of whole words
    std::vector<std::string> raw, imploded;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string sector = data.substr(i * S, S);
        raw.push_back(sector);
        const std::string unit = TarnwickTest::EncodeImplode(TarnwickTest::FindImplodeTokens(sector, 6), 1, 6);
        imploded.push_back(unit.size() < sector.size() ? unit : sector);
    }
    std::vector<uint32_t> sums;
    for (const std::string& unit : imploded) sums.push_back(Sum(unit));
    const uint32_t key = Kegfile::HashString("secret.bin", Kegfile::kHashFileKey);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t flags;
        uint32_t key;
        bool ok;
    };
    const Case cases[] = {
        {"enciphered raw", BuildStored(raw, ChecksumBlock({Sum(raw[0]), Sum(raw[1]), Sum(raw[2])}), true, key),
         KEG_BLOCK_COMPRESS | KEG_BLOCK_ENCIPHERED, key, true},
        {"enciphered, read with another key", BuildStored(raw, "", true, key),
         KEG_BLOCK_COMPRESS | KEG_BLOCK_ENCIPHERED, key + 1, false},
        {"imploded", BuildStored(imploded, ChecksumBlock(sums)), KEG_BLOCK_IMPLODE, 0, true},
        {"imploded and enciphered", BuildStored(imploded, ChecksumBlock(sums), true, key),
         KEG_BLOCK_IMPLODE | KEG_BLOCK_ENCIPHERED, key, true},
    };
    ASSERT_LT(imploded[0].size(), S) << "the test needs a compressed sector";
    for (const Case& c : cases) {
        IOUnit* reader = OpenSectored(c.bytes, uint32_t(data.size()), S, c.flags, c.key);
        bool ok = false;
        const std::string out = ReadAll(reader, data.size(), &ok);
        EXPECT_EQ(c.ok, ok) << c.what;
        if (c.ok) {
            EXPECT_TRUE(TarnwickTest::SameBytes(out, data)) << c.what;
        }
        IOUnit::Release(reader);
    }
}

TEST(SectorUnits, SingleUnitForm)
{
    const std::string data = MixedContents(20000, 5);
    const std::string packed = Compress(data, {0x22, 0});
    ASSERT_LT(packed.size(), data.size());
    const uint32_t key = 0x1234567;
    std::string enciphered = packed;
    Kegfile::EncipherTable(&enciphered[0], enciphered.size(), key);
    struct Case {
        const char* what;
        std::string stored;
        uint32_t flags;
        uint32_t key;
        bool ok;
    };
    const Case cases[] = {
        {"compressed", packed, KEG_BLOCK_COMPRESS, 0, true},
        {"raw", data, KEG_BLOCK_COMPRESS, 0, true},
        {"enciphered", enciphered, KEG_BLOCK_COMPRESS | KEG_BLOCK_ENCIPHERED, key, true},
        {"longer than the file", data + "x", KEG_BLOCK_COMPRESS, 0, false},
        {"nothing stored", "", KEG_BLOCK_COMPRESS, 0, false},
    };
    for (const Case& c : cases) {
        IOUnit* reader = SectorReadUnit::Create(nullptr, uint32_t(data.size()), uint32_t(c.stored.size()), c.flags,
                                                c.key, MemoryUnit::Create({c.stored.begin(), c.stored.end()}));
        bool ok = false;
        const std::string out = ReadAll(reader, data.size(), &ok);
        EXPECT_EQ(c.ok, ok) << c.what;
        if (c.ok) {
            EXPECT_TRUE(out == data) << c.what;
        }
        IOUnit::Release(reader);
    }

    // The writer compresses the whole file at once and reports its stored size; without
    // candidates there is nothing for it to do.
    StreamsTest::MemoryStack stack;
    Stored stored;
    SectorWriteUnit* writer = nullptr;
    stack.unit = SectorWriteUnit::Create(nullptr, {{0x22, 0}}, uint32_t(data.size()), &Report, &writer, stack.parent);
    ASSERT_NE(nullptr, writer);
    writer->SetContext(&stored);
    EXPECT_FALSE(writer->Write(data.data(), 0, 4096)) << "one write of the whole file";
    EXPECT_TRUE(writer->Write(data.data(), 0, uint32_t(data.size())));
    EXPECT_EQ(1u, stored.reports);
    EXPECT_EQ(packed.size(), stored.reported);
    EXPECT_TRUE(std::string(stack.parent->data.begin(), stack.parent->data.end()) == packed);

    IOUnit* parent = MemoryUnit::Create();
    EXPECT_EQ(parent, SectorWriteUnit::Create(nullptr, {}, 100, &Report, &writer, parent));
    EXPECT_EQ(nullptr, writer);
    EXPECT_EQ(parent, SectorWriteUnit::Create(nullptr, {{2, 0}}, 0, 512, &Report, &writer, parent));
    EXPECT_EQ(parent, SectorReadUnit::Create(nullptr, 0, 0, 512, KEG_BLOCK_COMPRESS, 0, parent));
    IOUnit::Release(parent);
}

// Writes come in order and in whole sectors; one that breaks the rule fails and leaves nothing
// behind. The table and the stored size come with the write that completes the file.
TEST(SectorUnits, WriterTakesSectorsInOrder)
{
    const uint32_t S = 512, size = 1300;
    const std::string data = MixedContents(size, 3);
    StreamsTest::MemoryStack stack;
    Stored stored;
    SectorWriteUnit* writer = nullptr;
    stack.unit = SectorWriteUnit::Create(nullptr, {{0x02, 0}}, size, S, &Report, &writer, stack.parent);
    ASSERT_NE(nullptr, writer);
    writer->SetContext(&stored);

    struct Step {
        uint64_t offset;
        uint32_t size;
        bool ok;
        uint64_t sizeAfter;
    };
    const Step steps[] = {
        {512, 512, false, 0},                             // not the next sector
        {100, 412, false, 0},                             // not at a sector
        {0, 300, false, 0},                               // part of a sector before the end
        {0, 1301, false, 0},                              // past the end
        {0, 1024, true, 1024},    {0, 512, false, 1024},  // again
        {1024, 200, false, 1024}, {1024, 276, true, 1300}, {1300, 1, false, 1300}, {1024, 276, false, 1300},
    };
    for (const Step& step : steps) {
        const size_t calls = stack.parent->calls.size();
        EXPECT_EQ(step.ok, writer->Write(data.data() + step.offset, step.offset, step.size))
            << step.size << " at " << step.offset;
        if (!step.ok) {
            EXPECT_EQ(calls, stack.parent->calls.size()) << step.size << " at " << step.offset;
        }
        uint64_t now = 0;
        EXPECT_TRUE(writer->GetSize(&now));
        EXPECT_EQ(step.sizeAfter, now);
        EXPECT_EQ(step.sizeAfter == size ? 1u : 0u, stored.reports);
    }
    char byte = 0;
    EXPECT_FALSE(writer->Read(&byte, 0, 1, nullptr));
    EXPECT_FALSE(writer->SetSize(size));
    const std::vector<StreamsTest::Call> writes = stack.parent->CallsOf('w');
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ((StreamsTest::Call{'w', 0, 4 * 5}), writes.back()) << "the table comes last";

    // A writer given back before the end writes no table and reports nothing.
    StreamsTest::MemoryStack early;
    Stored none;
    early.unit = SectorWriteUnit::Create(nullptr, {{0x02, 0}}, size, S, &Report, &writer, early.parent);
    writer->SetContext(&none);
    EXPECT_TRUE(writer->Write(data.data(), 0, 1024));
    IOUnit::Release(early.unit);
    early.unit = nullptr;
    EXPECT_EQ(0u, none.reports);
    for (const StreamsTest::Call& call : early.parent->CallsOf('w')) EXPECT_NE(0u, call.offset);
}

namespace {

// A parent that refuses writes from an offset on, while failFrom is set.
class FailingFromUnit : public MemoryUnit {
public:
    using MemoryUnit::MemoryUnit;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override
    {
        if (failFrom != 0 && offset >= failFrom) return false;
        return MemoryUnit::Write(buffer, offset, size);
    }
    uint64_t failFrom = 0;
};

}  // namespace

// A long write goes to the parent in several steps; when a later step is refused, the write as a
// whole failed and may be tried again from its start.
TEST(SectorUnits, ALongWriteRefusedPartWayCanBeTriedAgain)
{
    const uint32_t S = 4096, size = 6u << 20, n = size / S;
    const std::string data = MixedContents(size, 5);
    FailingFromUnit* parent = IOUnitContainer::New<FailingFromUnit>(nullptr);
    IOUnit::AddRef(parent);
    Stored stored;
    SectorWriteUnit* writer = nullptr;
    // Without candidates every sector is stored raw, so the stored offsets are known.
    IOUnit* unit = SectorWriteUnit::Create(nullptr, {}, size, S, &Report, &writer, parent);
    ASSERT_NE(nullptr, writer);
    writer->SetContext(&stored);
    parent->failFrom = 4 * (n + 2) + (4u << 20);
    EXPECT_FALSE(writer->Write(data.data(), 0, size));
    uint64_t now = 1;
    EXPECT_TRUE(writer->GetSize(&now));
    EXPECT_EQ(0u, now);
    parent->failFrom = 0;
    ASSERT_TRUE(writer->Write(data.data(), 0, size));
    EXPECT_EQ(1u, stored.reports);
    const std::vector<uint8_t> bytes = parent->data;
    IOUnit::Release(unit);
    IOUnit::Release(parent);

    IOUnit* reader =
        SectorReadUnit::Create(nullptr, size, stored.reported, S, KEG_BLOCK_COMPRESS, 0, MemoryUnit::Create(bytes));
    std::string back(size, '\0');
    ASSERT_TRUE(reader->Read(&back[0], 0, size, nullptr));
    EXPECT_TRUE(TarnwickTest::SameBytes(data, back));
    IOUnit::Release(reader);
}

namespace {

// A parent that notes which thread called it, and where.
class ThreadNotingUnit : public MemoryUnit {
public:
    using MemoryUnit::MemoryUnit;
    static ThreadNotingUnit* Create(std::vector<uint8_t> bytes = {})
    {
        return IOUnitContainer::New<ThreadNotingUnit>(nullptr, std::move(bytes));
    }
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        threads.push_back(std::this_thread::get_id());
        return MemoryUnit::Read(buffer, offset, size, bytesRead);
    }
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override
    {
        threads.push_back(std::this_thread::get_id());
        return MemoryUnit::Write(buffer, offset, size);
    }
    std::vector<std::thread::id> threads;
};

}  // namespace

// Long runs are shared out, but the parent is only ever called from the calling thread, in file
// order; reads of more than 128 KiB of compressed data expand the rest in place. Several threads
// reading at once each get workers of their own.
TEST(SectorUnits, ParentSeesTheCallingThreadInFileOrder)
{
    const uint32_t S = 4096, size = 600 * S - 123;
    std::string data;
    std::mt19937 random(9);
    while (data.size() < size) data += "entry " + std::to_string(random()) + " of the world data\n";
    data.resize(size);

    ThreadNotingUnit* target = ThreadNotingUnit::Create();
    IOUnit::AddRef(target);
    Stored stored;
    SectorWriteUnit* writer = nullptr;
    IOUnit* unit = SectorWriteUnit::Create(nullptr, {{0x02, 0}}, size, S, &Report, &writer, target);
    writer->SetContext(&stored);
    ASSERT_TRUE(writer->Write(data.data(), 0, size));
    IOUnit::Release(unit);
    ASSERT_EQ(1u, stored.reports);
    const std::vector<StreamsTest::Call> writes = target->CallsOf('w');
    ASSERT_GT(writes.size(), 2u);
    for (size_t i = 1; i + 1 < writes.size(); ++i)
        EXPECT_EQ(writes[i - 1].offset + writes[i - 1].size, writes[i].offset) << "write " << i;
    EXPECT_EQ(0u, writes.back().offset);
    for (std::thread::id id : target->threads) EXPECT_EQ(std::this_thread::get_id(), id);
    ASSERT_GT(target->data.size(), 3u * 0x20000) << "the read must run past the staging area";

    const std::vector<uint8_t> bytes = target->data;
    IOUnit::Release(target);
    ThreadNotingUnit* source = ThreadNotingUnit::Create(bytes);
    IOUnit* reader = SectorReadUnit::Create(nullptr, size, uint32_t(bytes.size()), S, KEG_BLOCK_COMPRESS, 0, source);
    std::vector<char> out(size);  // exactly the file, so that a write beyond it is seen
    ASSERT_TRUE(reader->Read(out.data(), 0, size, nullptr));
    EXPECT_TRUE(TarnwickTest::SameBytes(std::string(out.begin(), out.end()), data));
    const std::vector<StreamsTest::Call> reads = source->CallsOf('r');
    for (size_t i = 2; i < reads.size(); ++i)  // after the table
        EXPECT_LT(reads[i - 1].offset, reads[i].offset) << "read " << i;
    for (std::thread::id id : source->threads) EXPECT_EQ(std::this_thread::get_id(), id);
    IOUnit::Release(reader);

    std::vector<std::thread> readers;
    std::mutex mutex;
    int good = 0;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            IOUnit* mine = SectorReadUnit::Create(nullptr, size, uint32_t(bytes.size()), S, KEG_BLOCK_COMPRESS, 0,
                                                  MemoryUnit::Create(bytes));
            std::string got(size, '\0');
            const bool ok = mine->Read(&got[0], 0, size, nullptr) && got == data;
            IOUnit::Release(mine);
            std::lock_guard<std::mutex> lock(mutex);
            good += ok ? 1 : 0;
        });
    for (std::thread& thread : readers) thread.join();
    EXPECT_EQ(4, good);
}

// Reads in file order are served partly from the runs read ahead; whatever order the reads come in
// and wherever a damaged sector lies, every read gets exactly its bytes or fails with the reader's
// text, as without reading ahead.
TEST(SectorUnits, ReadingAheadServesReadsInFileOrderAndChangesNoResult)
{
    const uint32_t sectorSize = 4096;
    const std::string data = MixedContents(sectorSize * 200 + 777, 91);
    const Stored stored = WriteSectored(data, sectorSize, {{0x02, 0}}, sectorSize * 16);
    ASSERT_EQ(stored.reports, 1u);
    const uint32_t n = 201;
    const std::vector<uint32_t> table = TableOf(stored.bytes, n + 2);

    // After the second read in order the next two runs are read from the parent; each read served
    // from them starts the run after the second.
    {
        MemoryUnit* parent = nullptr;
        IOUnit* reader = OpenSectored(stored.bytes, uint32_t(data.size()), sectorSize, KEG_BLOCK_COMPRESS, 0, &parent);
        const auto readUpTo = [&] {
            uint64_t end = 0;
            for (const StreamsTest::Call& call : parent->CallsOf('r'))
                if (call.offset >= table[0] && call.offset < table[n])  // sectors, not the table or checksums
                    end = std::max(end, call.offset + call.size);
            return end;
        };
        std::string out(16 * sectorSize, '\0');
        const struct {
            uint32_t first, readUpToSector;
        } steps[] = {{0, 16}, {16, 64}, {32, 80}, {48, 96}};
        for (const auto& step : steps) {
            ASSERT_TRUE(reader->Read(&out[0], uint64_t(step.first) * sectorSize, 16 * sectorSize, nullptr));
            EXPECT_EQ(readUpTo(), table[step.readUpToSector]) << step.first;
        }
        IOUnit::Release(reader);
    }

    // Chunks of 16 sectors: in order, in order with a jump back, a repeat, and a jump ahead.
    const std::vector<std::vector<uint32_t>> orders = {
        {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192},
        {0, 16, 32, 16, 32, 48, 160, 176, 192, 0, 16},
        {0, 16, 16, 32, 32, 48},
    };
    for (const auto& order : orders) {
        IOUnit* reader = OpenSectored(stored.bytes, uint32_t(data.size()), sectorSize);
        for (uint32_t first : order) {
            const uint64_t offset = uint64_t(first) * sectorSize;
            const uint32_t size = uint32_t(std::min<uint64_t>(16 * sectorSize, data.size() - offset));
            std::string out(size, '\0');
            ASSERT_TRUE(reader->Read(&out[0], offset, size, nullptr)) << first;
            ASSERT_TRUE(TarnwickTest::SameBytes(out, data.substr(size_t(offset), size))) << first;
        }
        IOUnit::Release(reader);
    }

    // A damaged sector in the run read ahead fails the read that asks for it, with its text, and
    // the reads before it are whole.
    for (uint32_t damaged : {20u, 40u, 47u, 200u}) {
        std::vector<uint8_t> bytes = stored.bytes;
        bytes[table[damaged] + (table[damaged + 1] - table[damaged]) / 2] ^= 0x55;
        IOUnit* reader = OpenSectored(bytes, uint32_t(data.size()), sectorSize);
        Tarnwick::File::SetErrorStack(nullptr);
        for (uint32_t first = 0; first < n; first += 16) {
            const uint64_t offset = uint64_t(first) * sectorSize;
            const uint32_t size = uint32_t(std::min<uint64_t>(16 * sectorSize, data.size() - offset));
            std::string out(size, '\0');
            const bool read = reader->Read(&out[0], offset, size, nullptr);
            const bool holdsDamage = damaged >= first && damaged < first + 16;
            EXPECT_EQ(read, !holdsDamage) << damaged << " " << first;
            if (read) {
                EXPECT_TRUE(TarnwickTest::SameBytes(out, data.substr(size_t(offset), size))) << first;
            }
        }
        Tarnwick::ErrorStack::Record* stack = Tarnwick::File::GetErrorStack();
        ASSERT_NE(stack, nullptr);
        EXPECT_STREQ(stack->text, "ReadSectors/DecompressData failed");
        IOUnit::Release(reader);
    }
}
