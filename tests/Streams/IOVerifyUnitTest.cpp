// The verify unit: what it accepts, and that a flush finds a block that did not reach the parent
// as it was written.
#include "Source/Packages/IOUnit/IOVerifyUnit.h"

#include "MemoryUnit.h"

#include <gtest/gtest.h>

#include <vector>

using StreamsTest::MemoryUnit;

namespace {

struct VerifyStack : StreamsTest::MemoryStack {
    // Blocks of 100 bytes by default, so in most tests the hundreds of an offset give the block
    // number.
    explicit VerifyStack(std::vector<uint8_t> initial = {}, uint32_t blockSize = 100) : MemoryStack(std::move(initial))
    {
        unit = IOVerifyUnit::Create(nullptr, 0, blockSize, parent);
    }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // Wraps modulo 256. Neighbouring blocks differ: 100 bytes further on the value is 1300
        // higher, which is 20 modulo 256, so a block stored in the wrong place would not match.
        bytes[i] = uint8_t(seed + i * 13);
    }
    return bytes;
}

}  // namespace

TEST(IOVerifyUnit, AcceptsBlockAlignedWritesAndAPartialLastBlockOnly)
{
    VerifyStack s;
    const std::vector<uint8_t> bytes = Pattern(350, 1);
    EXPECT_FALSE(s.unit->Write(bytes.data(), 50, 100)) << "not on a block boundary";
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 350)) << "a partial last block at the end is fine";
    uint64_t size = 0;
    ASSERT_TRUE(s.unit->GetSize(&size));
    EXPECT_EQ(350u, size);
    // Would end at 250, in the middle of block 2, while the data reaches 350.
    EXPECT_FALSE(s.unit->Write(bytes.data(), 100, 150)) << "a partial block before the end";
    EXPECT_TRUE(s.unit->Write(bytes.data(), 100, 100)) << "a whole block before the end";
    // Starts on the boundary of the old partial block and ends at 370, so it replaces all 50 bytes
    // that block held.
    EXPECT_TRUE(s.unit->Write(bytes.data(), 300, 70)) << "a partial block that passes the end";
    ASSERT_TRUE(s.unit->GetSize(&size));
    EXPECT_EQ(370u, size);
    // Block 1 now holds other bytes than after the first write, so this passes only if the later
    // write replaced its record.
    EXPECT_TRUE(s.unit->Flush());
}

TEST(IOVerifyUnit, AChangedByteInTheParentFailsTheNextFlush)
{
    VerifyStack s;
    const std::vector<uint8_t> bytes = Pattern(1000, 7);
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 1000));
    // Changed directly in the parent, behind the verify unit's back; byte 555 belongs to block 5,
    // bytes 500 to 599.
    s.parent->data[555] ^= 0x01;
    EXPECT_FALSE(s.unit->Flush());
    // The block stays recorded: it fails again until it is written anew.
    EXPECT_FALSE(s.unit->Flush());
    // Rewriting block 5 alone is enough, since the parent still holds the other blocks as written.
    ASSERT_TRUE(s.unit->Write(bytes.data() + 500, 500, 100));
    EXPECT_TRUE(s.unit->Flush());
}

TEST(IOVerifyUnit, AFlushThatMatchesClearsTheRecords)
{
    VerifyStack s(std::vector<uint8_t>(50, 0xAB));
    const std::vector<uint8_t> bytes = Pattern(250, 3);
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 250));
    // Forgets the calls made by the write, so that only those of the flush are compared.
    s.parent->calls.clear();
    ASSERT_TRUE(s.unit->Flush());
    // Every block read back once, the last one only as far as the data goes.
    const std::vector<StreamsTest::Call> reads = {{'r', 0, 100}, {'r', 100, 100}, {'r', 200, 50}};
    EXPECT_EQ(reads, s.parent->CallsOf('r'));
    s.parent->calls.clear();
    ASSERT_TRUE(s.unit->Flush());
    EXPECT_TRUE(s.parent->CallsOf('r').empty());
}

TEST(IOVerifyUnit, BlocksFarApartGrowTheRecords)
{
    VerifyStack s({}, 16);
    const std::vector<uint8_t> bytes = Pattern(16, 9);
    // Blocks 0, 40 and 1000: three records apart, the last in the 32nd record.
    for (uint64_t block : {0u, 40u, 1000u}) {
        // The offsets are 0, 640 and 16000, so the later writes start beyond the current end and
        // leave gaps that were never written.
        ASSERT_TRUE(s.unit->Write(bytes.data(), block * 16, 16)) << block;
    }
    s.parent->data[40 * 16 + 3] ^= 0x80;
    EXPECT_FALSE(s.unit->Flush());
    // Flipping the same bit again restores the byte, and the flush passes without a new write.
    s.parent->data[40 * 16 + 3] ^= 0x80;
    EXPECT_TRUE(s.unit->Flush());
}

TEST(IOVerifyUnit, ACutSizeStopsCheckingWhatLiesBeyondIt)
{
    VerifyStack s;
    const std::vector<uint8_t> bytes = Pattern(400, 5);
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 400));
    // The cut falls inside block 1, which keeps 50 of its 100 written bytes. It is therefore no
    // longer checked, and only block 0 is read back below.
    ASSERT_TRUE(s.unit->SetSize(150));
    EXPECT_EQ(150u, s.parent->data.size());
    s.parent->calls.clear();
    ASSERT_TRUE(s.unit->Flush());
    EXPECT_EQ((std::vector<StreamsTest::Call>{{'r', 0, 100}}), s.parent->CallsOf('r'));
}

TEST(IOVerifyUnit, AFailedReadBackFailsTheFlush)
{
    VerifyStack s;
    const std::vector<uint8_t> bytes = Pattern(100, 2);
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 100));
    s.parent->failReads = true;
    EXPECT_FALSE(s.unit->Flush());
    // The data was intact all along; only reading it failed, so the next flush can succeed.
    s.parent->failReads = false;
    EXPECT_TRUE(s.unit->Flush());
}
