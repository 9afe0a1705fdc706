// The range unit, and the creation rules every kind shares.
#include "Source/Packages/IOUnit/IORangeUnit.h"

#include "MemoryUnit.h"

#include <gtest/gtest.h>

#include <vector>

using StreamsTest::MemoryUnit;

namespace {

// Each byte holds its own offset modulo 256, so below 256 a value read back tells which parent
// offset it came from.
std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = uint8_t(i);
    }
    return bytes;
}

struct RangeStack : StreamsTest::MemoryStack {
    // The end is exclusive: 100 and 200 make a range of 100 bytes.
    RangeStack(std::vector<uint8_t> initial, uint64_t start, uint64_t end) : MemoryStack(std::move(initial))
    {
        unit = IORangeUnit::Create(start, end, parent);
    }
};

}  // namespace

TEST(IORangeUnit, ReadsTranslateAndStopAtTheEnd)
{
    // The parent goes on for 100 bytes past the range, so a read that stops at 200 was stopped by
    // the range and not by the end of the parent.
    RangeStack s(Counting(300), 100, 200);
    uint8_t buffer[100];
    ASSERT_TRUE(s.unit->Read(buffer, 0, 100, nullptr));
    EXPECT_EQ(100, buffer[0]);
    EXPECT_EQ(199, buffer[99]);

    StreamsTest::ExpectReads(s.unit, {
                                         {90, 20, true, true, 10},               // cut at the end, the count says so
                                         {90, 20, false, false, 0},              // without a count it must all be there
                                         {90, 10, false, true, 0},               // ends exactly at the end
                                         {100, 20, true, false, 0},              // starts at the end
                                         {100, 0, false, true, 0},               // nothing at the end is fine
                                         {~uint64_t(0) - 5, 4, true, false, 0},  // a negative offset
                                     });
    // The same cut read again, now for its bytes: range offset 90 is parent offset 190, and the
    // tenth byte is the last one in the range.
    uint32_t count = 0;
    ASSERT_TRUE(s.unit->Read(buffer, 90, 20, &count));
    EXPECT_EQ(190, buffer[0]);
    EXPECT_EQ(199, buffer[9]);
}

TEST(IORangeUnit, WritesStayInsideTheRange)
{
    RangeStack s(std::vector<uint8_t>(300, 0), 100, 200);
    const uint8_t bytes[20] = {1, 2, 3};
    EXPECT_TRUE(s.unit->Write(bytes, 80, 20));
    // 100 + 80 = 180, and the 20 bytes end exactly at 200, the last write that fits.
    EXPECT_EQ(1, s.parent->data[180]);
    EXPECT_FALSE(s.unit->Write(bytes, 90, 20));
    // Offset plus size wraps to 0 here, so comparing only the sum with the range length would let
    // it through.
    EXPECT_FALSE(s.unit->Write(bytes, ~uint64_t(0), 1));
    EXPECT_FALSE(s.unit->Write(bytes, 1ull << 63, 1));
}

// The size is the parent's size less the start, held between 0 and the range length: 150 gives 50,
// 250 gives 100, and 50 gives 0 instead of wrapping below zero.
TEST(IORangeUnit, SizeIsThePartOfTheRangeTheParentHolds)
{
    struct Case {
        size_t parentSize;
        uint64_t expected;
    };
    for (const Case& c : {Case{150, 50}, Case{100, 0}, Case{50, 0}, Case{250, 100}}) {
        RangeStack s(std::vector<uint8_t>(c.parentSize), 100, 200);
        // A value that no case expects, so a GetSize that left it alone would show.
        uint64_t size = 99;
        ASSERT_TRUE(s.unit->GetSize(&size));
        EXPECT_EQ(c.expected, size) << "parent of " << c.parentSize;
    }
    RangeStack s(std::vector<uint8_t>(150), 100, 200);
    // SetSize is measured against the range length of 100, not the 50 bytes the parent holds of
    // it, and neither call resizes the parent.
    EXPECT_TRUE(s.unit->SetSize(100));
    EXPECT_FALSE(s.unit->SetSize(50));
    EXPECT_EQ(150u, s.parent->data.size());
    EXPECT_TRUE(s.parent->CallsOf('s').empty());
}

TEST(IORangeUnit, RangesBeyondFourGibibytesKeepTheirOffsets)
{
    // A shifted offset is 64 bits wide all the way down.
    class Far : public IOUnitOfType<IOUnitTag("far ")> {
    public:
        explicit Far(uint8_t owns) : IOUnitOfType(owns, nullptr) {}
        bool Read(void*, uint64_t offset, uint32_t, uint32_t*) override
        {
            last = offset;
            return true;
        }
        uint64_t last = 0;
    };
    Far* far = IOUnitContainer::New<Far>(nullptr);
    // The range takes over one reference; this second one keeps the parent alive for the test.
    IOUnit::AddRef(far);
    IOUnit* range = IORangeUnit::Create(0x100000000ull + 10, 0x300000000ull, far);
    uint8_t b[4];
    ASSERT_TRUE(range->Read(b, 0x100000000ull, 4, nullptr));
    // 4 GiB + 10 plus 4 GiB. Cut to 32 bits it would be just 10.
    EXPECT_EQ(0x200000000ull + 10, far->last);
    IOUnit::Release(range);
    IOUnit::Release(far);
}

TEST(IOUnitCreation, NullParentGivesNullAndAFailedCheckReleasesTheParent)
{
    EXPECT_EQ(nullptr, IORangeUnit::Create(0, 10, nullptr));

    MemoryUnit* parent = MemoryUnit::Create();
    // Create uses up a reference even when it fails, so a second one is needed to look at the
    // parent afterwards.
    IOUnit::AddRef(parent);
    // The start lies past the end, so the check fails and the count drops from 2 to 1.
    EXPECT_EQ(nullptr, IORangeUnit::Create(20, 10, parent));
    EXPECT_EQ(1, parent->GetRefCount());
    EXPECT_FALSE(parent->finished);

    // On success the new unit holds the reference it was handed; the caller holds the new unit.
    IOUnit* range = IORangeUnit::Create(0, 10, parent);
    ASSERT_NE(nullptr, range);
    EXPECT_EQ(1, range->GetRefCount());
    EXPECT_EQ(1, parent->GetRefCount());
    // Back to 2, so that releasing the range, which releases its parent, leaves the test's own
    // reference.
    IOUnit::AddRef(parent);
    EXPECT_TRUE(IOUnit::Release(range));
    EXPECT_EQ(1, parent->GetRefCount());
    EXPECT_TRUE(IOUnit::Release(parent));
}
