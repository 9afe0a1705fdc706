// Compressed files through the archive API: every method and sector size, damage found when the
// file is read, and one compressed writer at a time per archive.
#include "KegTestSupport.h"
#include "MemoryUnit.h"
#include "SectorTestData.h"
#include "fixtures/SameBytes.h"

#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/System/Digest/Digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

using namespace KegTest;
using Kegfile::KEG_BLOCK_COMPRESS;
using Kegfile::KEG_BLOCK_SINGLE_UNIT;
using Kegfile::LoadLE32;
using Kegfile::StoreLE32;
using SectorTest::MixedContents;
using StreamsTest::MemoryUnit;

namespace {

// The bytes of an empty archive whose sectors are 512 << shift bytes.
std::vector<uint8_t> EmptyArchive(uint16_t shift)
{
    MemoryUnit* unit = MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    EXPECT_TRUE(KFileCreateArchiveUnit(unit, "new", 0, 0, &archive));
    EXPECT_TRUE(KFileCloseArchive(archive));
    std::vector<uint8_t> bytes = unit->data;
    IOUnit::Release(unit);
    Kegfile::StoreLE16(&bytes[0x0E], shift);
    return bytes;
}

// Writes the file in pieces of an odd size, as callers do.
bool WriteInPieces(KFileArchiveHandle archive, const char* name, const std::string& data, uint32_t flags)
{
    KFileFileHandle file = nullptr;
    if (!KFileCreateFile(archive, name, data.size(), flags, &file)) return false;
    bool ok = true;
    for (size_t at = 0; at < data.size() && ok; at += 1000)
        ok = KFileWriteFile(file, data.data() + at, uint32_t(std::min<size_t>(1000, data.size() - at)));
    return KFileCloseFile(file) && ok;
}

// Reads the file in pieces of an odd size through KFileReadFile.
std::string ReadInPieces(KFileArchiveHandle archive, const char* name)
{
    KFileFileHandle file = nullptr;
    if (KFileOpenFileEx(archive, name, 0, &file) != 1) return "<missing>";
    std::string out;
    char buffer[777];
    uint32_t got = 0;
    while (KFileReadFile(file, buffer, sizeof buffer, &got) && got) out.append(buffer, got);
    KFileCloseFile(file);
    return out;
}

struct Written {
    std::string name;
    std::string data;
    uint32_t flags;
};

// Where a stored file's bytes lie in the archive's unit.
void StoredExtent(KFileArchiveHandle archive, const char* name, uint64_t* offset, uint32_t* size)
{
    KFileFileHandle file = nullptr;
    ASSERT_EQ(1u, KFileOpenFileEx(archive, name, 0, &file));
    *offset = KFileGetFileArchiveOffset(file);
    *size = KFileGetFileCompressedSize(file);
    KFileCloseFile(file);
}

}  // namespace

// Compressed files of every method, sector size and length, sectored and single units, come back
// as written, with the CRC-32 and MD5 of their contents; a sectored file copied to another archive
// keeps its stored bytes and reads there too.
TEST(KFileSectors, EveryMethodAndSectorSizeRoundTrips)
{
    const std::vector<KFileCompressionMethod> methodSets[] = {
        {},          {{0x20, 0}}, {{0x02, 0}}, {{0x02, 1}}, {{0x02, 2}},
        {{0x10, 0}}, {{0x22, 0}}, {{0x32, 0}}, {{0x08, 0}}, {{0x02, 0}, {0x12, 0}, {0x20, 0}},
    };
    for (uint16_t shift : {0, 1, 3, 6}) {
        const uint32_t S = 512u << shift;
        MemoryUnit* unit = nullptr;
        KFileArchiveHandle archive = OpenImage(EmptyArchive(shift), 0, 0, &unit);
        ASSERT_NE(nullptr, archive);
        ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
        std::vector<Written> files;
        uint32_t seed = shift;
        for (const auto& methods : methodSets) {
            ASSERT_TRUE(KFileSetCompressionMethods(archive, uint32_t(methods.size()), methods.data()));
            const std::string mask = std::to_string(methods.empty() ? 0 : methods[0].mask) + "." +
                                     std::to_string(methods.empty() ? 0 : methods[0].level) + "." +
                                     std::to_string(methods.size());
            for (uint32_t size : {0u, 1u, S - 1, S, S + 1, 9 * S + 5}) {
                files.push_back(
                    {"Data\\" + mask + "\\" + std::to_string(size), MixedContents(size, ++seed), KEG_BLOCK_COMPRESS});
            }
            files.push_back({"Data\\" + mask + "\\single", MixedContents(3 * S + 7, ++seed),
                             KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT});
            for (size_t i = files.size() - 7; i < files.size(); ++i)
                ASSERT_TRUE(WriteInPieces(archive, files[i].name.c_str(), files[i].data, files[i].flags))
                    << files[i].name << " in sectors of " << S;
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
        const std::vector<uint8_t> bytes = unit->data;
        IOUnit::Release(unit);

        archive = OpenImage(bytes);
        ASSERT_NE(nullptr, archive);
        for (const Written& w : files) {
            const std::string what = w.name + " in sectors of " + std::to_string(S);
            EXPECT_TRUE(TarnwickTest::SameBytes(Load(archive, w.name.c_str()), w.data)) << what;
            EXPECT_TRUE(ReadInPieces(archive, w.name.c_str()) == w.data) << what;
            KFileFileHandle file = nullptr;
            ASSERT_EQ(1u, KFileOpenFileEx(archive, w.name.c_str(), 0, &file)) << what;
            EXPECT_EQ(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(w.data.data()), uInt(w.data.size()))),
                      file->GetFileCrc32())
                << what;
            if (!w.data.empty()) {
                Tarnwick::MD5Context md5;
                uint8_t digest[16];
                Tarnwick::MD5Init(&md5);
                Tarnwick::MD5Update(&md5, w.data.data(), uint32_t(w.data.size()));
                Tarnwick::MD5Final(&md5, digest);
                EXPECT_EQ(0, std::memcmp(digest, file->GetFileMd5(), 16)) << what;
            }
            EXPECT_TRUE(KFileCloseFile(file));
        }

        // The fast copy moves the stored bytes, sector table included, to another offset.
        MemoryUnit* targetUnit = nullptr;
        KFileArchiveHandle target = OpenImage(EmptyArchive(shift), 0, 0, &targetUnit);
        ASSERT_TRUE(WriteFile(target, "first", "plain bytes first"));  // the copy starts further on
        const Written& sample = files[2 * 7 + 5];                      // zlib, nine sectors and a bit
        KFileFileHandle source = nullptr;
        ASSERT_EQ(1u, KFileOpenFileEx(archive, sample.name.c_str(), 0, &source));
        ASSERT_TRUE(KFileCopyFile(source, target, "copy", 0));
        EXPECT_TRUE(KFileCloseFile(source));
        EXPECT_TRUE(Load(target, "copy") == sample.data);
        EXPECT_TRUE(KFileCloseArchive(target));
        IOUnit::Release(targetUnit);
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// Damage in a stored sector or in a sector table is found on the first read; the file still opens.
TEST(KFileSectors, DamageIsFoundOnReading)
{
    MemoryUnit* unit = nullptr;
    KFileArchiveHandle archive = OpenImage(EmptyArchive(3), 0, 0, &unit);
    ASSERT_NE(nullptr, archive);
    const std::string data = MixedContents(5 * 4096, 21);
    ASSERT_TRUE(KFileSetCompressionMethods(archive, 0, nullptr));  // raw sectors, each with a checksum
    ASSERT_TRUE(WriteFile(archive, "raw.bin", data, KEG_BLOCK_COMPRESS));
    const KFileCompressionMethod zlib = {0x02, 0};
    ASSERT_TRUE(KFileSetCompressionMethods(archive, 1, &zlib));
    ASSERT_TRUE(WriteFile(archive, "zlib.bin", data, KEG_BLOCK_COMPRESS));
    EXPECT_TRUE(KFileCloseArchive(archive));
    const std::vector<uint8_t> intact = unit->data;
    IOUnit::Release(unit);

    archive = OpenImage(intact);
    uint64_t rawAt = 0, zlibAt = 0;
    uint32_t rawSize = 0, zlibSize = 0;
    StoredExtent(archive, "raw.bin", &rawAt, &rawSize);
    StoredExtent(archive, "zlib.bin", &zlibAt, &zlibSize);
    EXPECT_EQ(data.size() + 4 * 7 + 4 * 5, rawSize) << "raw sectors, their table and an uncompressible block";
    KFileCloseArchive(archive);

    struct Case {
        const char* what;
        const char* name;
        uint64_t at;       // where a byte is changed
        bool setEntry;     // the change makes entry 2 of the table equal to entry 1
        const char* text;  // posted by the sector reader
    };
    const Case cases[] = {
        {"a raw sector", "raw.bin", rawAt + 28 + 2 * 4096 + 100, false, "ReadSectors/DecompressData failed"},
        {"a zlib sector", "zlib.bin", zlibAt + 28 + 40, false, "ReadSectors/DecompressData failed"},
        {"the table", "zlib.bin", zlibAt, true, "LoadSectorTable failed"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = intact;
        if (c.setEntry)
            StoreLE32(&bytes[c.at + 8], LoadLE32(&bytes[c.at + 4]));
        else
            bytes[c.at] ^= 0x10;
        archive = OpenImage(bytes);
        ASSERT_NE(nullptr, archive);
        KFileFileHandle file = nullptr;
        ASSERT_EQ(1u, KFileOpenFileEx(archive, c.name, 0, &file)) << c.what;
        std::string out(data.size(), '\0');
        uint32_t got = 0;
        EXPECT_FALSE(KFileReadFile(file, &out[0], uint32_t(out.size()), &got)) << c.what;
        EXPECT_EQ(std::string("KFileReadFile - ") + c.name + " - image", LastPosted()) << c.what;
        bool posted = false;
        for (const Tarnwick::ErrorStack::Record* r = Tarnwick::File::GetErrorStack(); r; r = r->next)
            posted = posted || (r->text && std::string(r->text) == c.text && r->source == KFILE_ERROR_SOURCE);
        EXPECT_TRUE(posted) << c.what << ": " << c.text;
        EXPECT_TRUE(KFileCloseFile(file));
        // The other file is untouched.
        EXPECT_TRUE(Load(archive, std::string(c.name) == "raw.bin" ? "zlib.bin" : "raw.bin") == data) << c.what;
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// A compressed file's stored size, and so where the next file may start, is known only when its
// writer finishes: while one is open no other file of the archive can be created.
TEST(KFileSectors, OneCompressedWriterAtATime)
{
    MemoryUnit* unit = nullptr;
    KFileArchiveHandle archive = OpenImage(EmptyArchive(3), 0, 0, &unit);
    ASSERT_NE(nullptr, archive);
    const std::string first = MixedContents(30000, 1), second = MixedContents(20000, 2);
    KFileFileHandle writer = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "first", first.size(), KEG_BLOCK_COMPRESS, &writer));
    ASSERT_TRUE(KFileWriteFile(writer, first.data(), 10000));
    for (uint32_t flags : {uint32_t(KEG_BLOCK_COMPRESS), KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT, 0u}) {
        KFileFileHandle other = nullptr;
        EXPECT_FALSE(KFileCreateFile(archive, "second", second.size(), flags, &other)) << flags;
        EXPECT_EQ(nullptr, other);
        EXPECT_EQ(uint32_t(KFILE_ERROR_FILE_INVALID), KFileGetLastError());
    }
    ASSERT_TRUE(KFileWriteFile(writer, first.data() + 10000, uint32_t(first.size() - 10000)));
    ASSERT_TRUE(KFileCloseFile(writer));
    ASSERT_TRUE(WriteFile(archive, "second", second, KEG_BLOCK_COMPRESS));
    EXPECT_TRUE(KFileCloseArchive(archive));
    const std::vector<uint8_t> bytes = unit->data;
    IOUnit::Release(unit);

    archive = OpenImage(bytes);
    EXPECT_TRUE(Load(archive, "first") == first);
    EXPECT_TRUE(Load(archive, "second") == second);
    EXPECT_TRUE(KFileCloseArchive(archive));
}
