// Stacks over real files: the file unit, offsets beyond 4 GiB, and the verified archive stack that
// reads back what it wrote.
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IOAlignUnit.h"
#include "Source/Packages/IOUnit/IOVerifyUnit.h"
#include "Source/System/File/File.h"

#include "MemoryUnit.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace File = Tarnwick::File;
using StreamsTest::RandomBytes;

namespace {

constexpr uint32_t kReadExisting = File::kOpenRead | File::kOpenExisting;
constexpr uint32_t kReadWrite = File::kOpenRead | File::kOpenWrite | File::kOpenNoLock;
// What the installer's archive target opens its archive with.
constexpr uint32_t kArchiveTarget = kReadWrite | File::kOpenAtEnd | File::kOpenNoCache;

// Changes one byte of a file in place, behind the units' back.
void FlipByte(const std::string& path, uint64_t offset)
{
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(1, pread(fd, &byte, 1, off_t(offset)));
    byte ^= 0x20;
    ASSERT_EQ(1, pwrite(fd, &byte, 1, off_t(offset)));
    close(fd);
}

}  // namespace

TEST(IOFileUnit, ReadsReportWhatTheFileHolds)
{
    TarnwickTest::TempDir temp;
    temp.Write("data", "0123456789");
    IOUnit* unit = IOFileUnit::Create(temp.Join("data").c_str(), kReadExisting);
    ASSERT_NE(nullptr, unit);
    EXPECT_EQ(kIOFileUnitType, unit->GetType());
    EXPECT_NE(nullptr, unit->GetHandle());

    StreamsTest::ExpectReads(unit, {
                                       {2, 5, true, true, 5},
                                       {8, 5, true, true, 2},    // short at the end
                                       {10, 5, true, false, 0},  // nothing left: the end
                                       {10, 0, true, true, 0},   // nothing asked, nothing wrong
                                       {8, 5, false, false, 0},  // without a count it must all be there
                                       {5, 5, false, true, 0},
                                   });
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(10u, size);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOFileUnit, WritesAndSizeChangesReachTheFile)
{
    TarnwickTest::TempDir temp;
    IOUnit* unit = IOFileUnit::Create(temp.Join("out").c_str(), kReadWrite | File::kOpenCreateOrTruncate);
    ASSERT_NE(nullptr, unit);
    ASSERT_TRUE(unit->Write("hello", 0, 5));
    ASSERT_TRUE(unit->Write("world", 7, 5));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(12u, size);
    ASSERT_TRUE(unit->SetSize(9));
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(9u, size);
    ASSERT_TRUE(unit->Flush());
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(std::string("hello\0\0wo", 9), temp.Read("out"));
}

TEST(IOFileUnit, AFileThatDoesNotOpenMakesNoUnit)
{
    TarnwickTest::TempDir temp;
    EXPECT_EQ(nullptr, IOFileUnit::Create(temp.Join("missing").c_str(), kReadExisting));
    EXPECT_EQ(File::kErrorPosixBase + ENOENT, File::GetLastError());
    // Inside a shared block the file unit is the lowest, so it owns the block and frees it.
    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(IOFileUnit), sizeof(IOAlignUnit)});
    EXPECT_EQ(nullptr, IOFileUnit::Create(&block, temp.Join("missing").c_str(), kReadExisting));
}

TEST(IOFileUnit, OneBlockHoldsAWholeStack)
{
    TarnwickTest::TempDir temp;
    temp.Write("data", std::string(3000, 'x'));
    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(IOFileUnit), sizeof(IOAlignUnit)});
    IOUnit* file = IOFileUnit::Create(&block, temp.Join("data").c_str(), kReadWrite | File::kOpenExisting);
    ASSERT_NE(nullptr, file);
    IOUnit* align = IOAlignUnit::Create(&block, 0, 1024, 1, true, true, 1, false, file);
    ASSERT_NE(nullptr, align);
    EXPECT_TRUE(file->OwnsMemory());
    EXPECT_FALSE(align->OwnsMemory());
    ASSERT_TRUE(align->Write("abc", 1500, 3));
    EXPECT_TRUE(IOUnit::Release(align));  // writes the cached block back, closes the file, frees the block
    EXPECT_EQ("abc", temp.Read("data").substr(1500, 3));
}

TEST(IOFileUnit, OffsetsBeyondFourGibibytesDoNotWrap)
{
    TarnwickTest::TempDir temp;
    const std::string path = temp.Join("sparse");
    IOUnit* file = IOFileUnit::Create(path.c_str(), kReadWrite | File::kOpenCreateOrTruncate);
    ASSERT_NE(nullptr, file);
    IOUnit* unit = IOAlignUnit::Create(0, 4096, 2, true, true, 1, file);
    ASSERT_NE(nullptr, unit);
    const uint64_t far = (5ull << 30) + 4000;  // crosses a block boundary above 4 GiB
    const std::vector<uint8_t> bytes = RandomBytes(300, 4);
    ASSERT_TRUE(unit->Write(bytes.data(), far, 300));
    ASSERT_TRUE(unit->Write("low", 4000, 3));  // the same place modulo 4 GiB
    ASSERT_TRUE(unit->Flush());
    std::vector<uint8_t> got(300);
    ASSERT_TRUE(unit->Read(got.data(), far, 300, nullptr));
    EXPECT_EQ(bytes, got);
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(far + 300, size);
    EXPECT_TRUE(IOUnit::Release(unit));

    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> onDisk(300);
    ASSERT_EQ(300, pread(fd, onDisk.data(), 300, off_t(far)));
    EXPECT_EQ(bytes, onDisk);
    char low[3];
    ASSERT_EQ(3, pread(fd, low, 3, 4000));
    EXPECT_EQ(0, std::memcmp(low, "low", 3));
    close(fd);
}

namespace {

// The installer's verified archive stack: a file unit, a verify unit and an align unit with
// 1 MiB blocks, four cache entries, gather, exact size, 64 KiB buffer alignment, unordered.
IOUnit* VerifiedArchiveStack(const std::string& path)
{
    IOUnit* file = IOFileUnit::Create(path.c_str(), kArchiveTarget);
    IOUnit* verify = IOVerifyUnit::Create(0, 0x100000, file);
    return IOAlignUnit::Create(0, 0x100000, 4, true, true, 0x10000, verify);
}

}  // namespace

TEST(IOVerifyUnitOnDisk, WrittenArchiveReadsBackAndAChangedByteIsFound)
{
    TarnwickTest::TempDir temp;
    const std::string path = temp.Join("archive.keg");
    IOUnit* unit = VerifiedArchiveStack(path);
    ASSERT_NE(nullptr, unit);

    // Write 3.5 MiB in pieces of every size, in order, as an archive writer does.
    const std::vector<uint8_t> bytes = RandomBytes(0x380000, 11);
    std::mt19937 random(12);
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min<size_t>(bytes.size() - done, 1 + random() % 0x60000);
        ASSERT_TRUE(unit->Write(bytes.data() + done, done, uint32_t(n)));
        done += n;
    }
    {
        // The read-back asks the file layer to drop its cached pages, so that it reads the disk.
        TarnwickTest::ScopedFault noCache(Tarnwick::Filestack::kNoCache, 0);
        ASSERT_TRUE(unit->Flush());
        EXPECT_EQ(1u, noCache.Calls());
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), temp.Read("archive.keg"));

    // A whole block goes straight down to the verify unit; then one byte of it changes on the disk.
    ASSERT_TRUE(unit->Write(bytes.data(), 0x100000, 0x100000));
    FlipByte(path, 0x100000 + 12345);
    EXPECT_FALSE(unit->Flush());
    // Written anew, it verifies.
    ASSERT_TRUE(unit->Write(bytes.data(), 0x100000, 0x100000));
    EXPECT_TRUE(unit->Flush());
    EXPECT_TRUE(IOUnit::Release(unit));
}
