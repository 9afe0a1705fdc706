// Sizes that an archive declares become memory only as far as stored bytes back them: a record may
// claim any size, and the library must find out it lies by reading, not by asking for the memory.
#include "KegImage.h"
#include "KegTestSupport.h"
#include "SectorTestData.h"

#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/Compression.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"
#include "fixtures/LargestRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KegTest;
using Kegfile::KEG_BLOCK_COMPRESS;
using Kegfile::KEG_BLOCK_EXISTS;
using Kegfile::KEG_BLOCK_SINGLE_UNIT;

namespace {

constexpr uint32_t kClaimed = 0xFFFFF000u;
// Far below any claimed size, far above what reading these small files needs.
constexpr size_t kModest = size_t(64) << 20;

std::string Compressed(const std::string& data, uint8_t mask) { return SectorTest::Compress(data, {mask, 0}); }

}  // namespace

TEST(KFileDeclaredSize, ClaimedSizesCostNoMemoryBeforeTheBytesBackThem)
{
    if (!TarnwickTest::LargestRequest::Available())
        GTEST_SKIP() << "heap requests can only be watched under a sanitizer";

    // A unit of 130 zero bytes whose header claims the whole claimed size.
    std::string shortRun("\x20\xFF\xFF\xF0\x00\x7F", 6);
    struct Case {
        const char* what;
        const char* name;
        uint32_t flags;
        std::string stored;
    } cases[] = {
        {"sectored file with 30 stored bytes", "sectored.bin", KEG_BLOCK_COMPRESS, std::string(30, '\x11')},
        {"single unit that is no zlib stream", "zlib.bin", KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT,
         "\x02" + std::string(40, '\x33')},
        {"single unit whose zero runs stop short", "runs.bin", KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT, shortRun},
        {"single unit that expands to 1 MiB only", "bzip2.bin", KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT,
         Compressed(std::string(1 << 20, '\0'), 0x10)},
        {"single unit of two methods expanding to 1 MiB only", "twice.bin", KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT,
         Compressed(std::string(1 << 20, '\0'), 0x22)},
    };
    KegImage image;
    for (const Case& c : cases) image.AddClaiming(c.name, c.flags, c.stored, kClaimed);
    KFileArchiveHandle archive = OpenImage(image.Build());
    ASSERT_NE(nullptr, archive);
    for (const Case& c : cases) {
        TarnwickTest::LargestRequest watch;
        EXPECT_EQ("<missing>", Load(archive, c.name)) << c.what;
        EXPECT_LT(watch.Largest(), kModest) << c.what;
    }
    EXPECT_TRUE(KFileCloseArchive(archive));

    // The library reads its own listfile when it enumerates: a single-unit listfile claiming
    // 4 GiB in a tiny archive is read as what it is, a damaged listfile.
    KegImage listed;
    listed.withListfile = false;
    listed.Add("a.txt", "alpha");
    listed.AddClaiming("(listfile)", KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT, "\x02" + std::string(20, '\x44'),
                       kClaimed);
    const std::vector<uint8_t> bytes = listed.Build();
    ASSERT_LT(bytes.size(), 1024u);
    archive = OpenImage(bytes);
    ASSERT_NE(nullptr, archive);
    {
        TarnwickTest::LargestRequest watch;
        KFileEnumeratorHandle enumerator = nullptr;
        ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator));
        char name[260];
        EXPECT_EQ(uint32_t(KFILE_ENUM_END_INCOMPLETE), KFileEnumerate(enumerator, name, sizeof name));
        KFileCloseEnumerator(enumerator);
        EXPECT_LT(watch.Largest(), kModest);
    }
    EXPECT_EQ("alpha", Load(archive, "a.txt"));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// A single unit that really expands far is read all the same, its memory growing with the bytes
// produced, whether read whole or in pieces.
TEST(KFileDeclaredSize, SingleUnitsThatReallyExpandAreRead)
{
    std::string data(6 << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 4099) data[i] = char('a' + i % 26);
    const uint8_t masks[] = {0x20, 0x02, 0x10, 0x22, 0x32};
    for (uint8_t mask : masks) {
        const std::string stored = Compressed(data, mask);
        ASSERT_LT(stored.size(), data.size() / 8) << int(mask);
        KegImage image;
        ImageFile& file = image.Add("big.bin", data);
        file.flags = KEG_BLOCK_EXISTS | KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT;
        file.stored = stored;
        KFileArchiveHandle archive = OpenImage(image.Build());
        ASSERT_NE(nullptr, archive);
        {
            TarnwickTest::LargestRequest watch;
            EXPECT_TRUE(Load(archive, "big.bin") == data) << int(mask);
            if (TarnwickTest::LargestRequest::Available()) {
                EXPECT_LE(watch.Largest(), 3 * data.size()) << int(mask);
            }
        }
        KFileFileHandle handle = nullptr;
        ASSERT_EQ(1u, KFileOpenFileEx(archive, "big.bin", 0, &handle));
        std::string tail(5000, '\0');
        ASSERT_TRUE(handle->Read(&tail[0], data.size() - tail.size(), uint32_t(tail.size()), nullptr));
        EXPECT_EQ(data.substr(data.size() - tail.size()), tail) << int(mask);
        EXPECT_TRUE(KFileCloseFile(handle));
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}
