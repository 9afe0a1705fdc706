// Checksum units: the digest of contents that pass in order, checked against zlib's crc32 and the
// system's md5sum, and the range rules around the total size.
#include "Source/Packages/IOUnit/IOChecksumUnit.h"
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IORangeUnit.h"
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/File.h"

#include "MemoryUnit.h"
#include "fixtures/OutsideTool.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace File = Tarnwick::File;
using StreamsTest::MemoryStack;
using StreamsTest::RandomBytes;

namespace {

// What the callbacks received.
struct Digests {
    // Counts, not flags, so that a test can tell a digest delivered once from one delivered twice.
    int crcCalls = 0;
    uint32_t crc = 0;
    int md5Calls = 0;
    std::string md5;  // hexadecimal
    // Both callbacks return this as their verdict on the digest. False makes the call that
    // completed the digest fail.
    bool accept = true;
};

// The context is whatever the test gave SetContext, cast back unchecked, so it has to be a
// Digests.
bool TakeCrc(void* context, uint32_t crc)
{
    Digests* d = static_cast<Digests*>(context);
    ++d->crcCalls;
    d->crc = crc;
    return d->accept;
}

// The digest arrives as 16 raw bytes and is kept as 32 lowercase hex digits, the form md5sum
// prints, so the two compare as strings.
bool TakeMd5(void* context, const uint8_t* md5)
{
    Digests* d = static_cast<Digests*>(context);
    ++d->md5Calls;
    // The loop appends, so a second call without this would leave 64 digits.
    d->md5.clear();
    for (int i = 0; i < 16; ++i) {
        // Two digits and the terminating null.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", md5[i]);
        d->md5 += hex;
    }
    return d->accept;
}

uint32_t ZlibCrc(const std::vector<uint8_t>& bytes) { return uint32_t(crc32(0, bytes.data(), uInt(bytes.size()))); }

// A CRC-32 unit over a memory parent holding the bytes.
struct CrcStack : MemoryStack {
    // The bytes are copied into the base, not moved, because their size is still needed below as
    // the total the unit counts up to.
    explicit CrcStack(std::vector<uint8_t> bytes, bool completeOnFinish = false) : MemoryStack(bytes)
    {
        IOChecksumUnit* crcUnit = nullptr;
        unit = IOCrc32Unit::Create(nullptr, bytes.size(), TakeCrc, completeOnFinish, &crcUnit, parent);
        checksum = crcUnit;
        // TakeCrc writes through its context, so this has to come before any contents pass through
        // the unit.
        checksum->SetContext(&digests);
    }
    IOChecksumUnit* checksum;
    Digests digests;
};

}  // namespace

// Each case plays its reads on a fresh stack and checks how far the digest got. Only bytes that
// continue from the position are fed. With reads {0, 6}, {2, 6} and {0, 10} the position goes to
// 6, then 8, then 10: the second read covers 2 to 8 and adds just 6 and 7. After {0, 3} a read at
// 5 leaves the position at 3, because bytes 3 and 4 were never seen.
TEST(IOChecksumUnit, TheDigestCompletesOnceWhenTheContentsHavePassedInOrder)
{
    const std::vector<uint8_t> bytes = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct Read {
        uint64_t offset;
        uint32_t size;
    };
    struct Case {
        const char* what;
        std::vector<Read> reads;
        // The expected GetPosition after the last read: the length of the unbroken run from offset
        // 0 that has been digested.
        uint64_t position;
        int calls;
    };
    const Case cases[] = {
        {"4 then 6 bytes", {{0, 4}, {4, 6}}, 10, 1},
        {"the last 6 first digest nothing", {{4, 6}}, 0, 0},
        {"out of order, then in order", {{4, 6}, {0, 4}, {4, 6}}, 10, 1},
        {"overlapping reads feed only what is new", {{0, 6}, {2, 6}, {0, 10}}, 10, 1},
        {"re-reading after the end changes nothing", {{0, 10}, {0, 10}, {3, 7}}, 10, 1},
        {"a gap stops the digest for good", {{0, 3}, {5, 5}}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop so that position and call counts start from zero for each case.
        CrcStack s(bytes);
        EXPECT_EQ(kIOChecksumUnitType, s.unit->GetType());
        for (const Read& r : c.reads) {
            uint8_t buffer[10];
            ASSERT_TRUE(s.unit->Read(buffer, r.offset, r.size, nullptr));
        }
        EXPECT_EQ(c.position, s.checksum->GetPosition());
        EXPECT_EQ(c.calls, s.digests.crcCalls);
        // Without a call the crc field still holds its initial 0, which says nothing about the
        // contents.
        if (c.calls > 0) {
            EXPECT_EQ(ZlibCrc(bytes), s.digests.crc);
        }
    }
}

// The first 60 bytes leave the digest incomplete, so no verdict is asked for and the read
// succeeds. The next 40 bring the position to 100, the callback says no, and that read fails.
TEST(IOChecksumUnit, ARejectedDigestFailsTheReadThatCompletesIt)
{
    CrcStack s(RandomBytes(100, 1));
    s.digests.accept = false;
    uint8_t buffer[100];
    ASSERT_TRUE(s.unit->Read(buffer, 0, 60, nullptr));
    EXPECT_FALSE(s.unit->Read(buffer, 60, 40, nullptr));
    EXPECT_EQ(1, s.digests.crcCalls);
}

TEST(IOChecksumUnit, RangeChecksAgainstTheTotalSize)
{
    CrcStack s(RandomBytes(50, 2));
    // Cleared first, so that the error found below must come from this read.
    File::SetLastError(0);
    uint8_t buffer[8];
    EXPECT_FALSE(s.unit->Read(buffer, 50, 1, nullptr));
    EXPECT_EQ(File::kErrorRange, File::GetLastError());
    ASSERT_NE(nullptr, File::GetErrorStack());
    EXPECT_STREQ("IOUnit::Clamp - Range Error", File::GetErrorStack()->text);

    // Cleared again because the check after the table expects 0: even the row that fails for want
    // of a count sets no error, unlike the read that starts at the end.
    File::SetLastError(0);
    StreamsTest::ExpectReads(s.unit, {
                                         {50, 0, false, true, 0},   // nothing at the end is fine
                                         {46, 8, false, false, 0},  // passes the end without a count
                                         {46, 8, true, true, 4},    // cut at the end with one
                                     });
    EXPECT_EQ(0, File::GetLastError());
    // 46 + 8 = 54 passes the total of 50, and a write has no count through which it could report
    // being cut. SetSize likewise accepts the total itself but not one byte more.
    EXPECT_FALSE(s.unit->Write(buffer, 46, 8));
    EXPECT_FALSE(s.unit->SetSize(51));
    EXPECT_TRUE(s.unit->SetSize(50));
}

// Only 1000 of 300000 bytes are read by the test, so the release has to fetch the other 299000
// through the unit before the digest can complete. The callback therefore runs inside Release, and
// the Digests it writes to must still be alive then.
TEST(IOChecksumUnit, CompleteOnFinishReadsTheRestAtTheRelease)
{
    const std::vector<uint8_t> bytes = RandomBytes(300000, 3);
    CrcStack s(bytes, true);
    uint8_t buffer[1000];
    ASSERT_TRUE(s.unit->Read(buffer, 0, 1000, nullptr));
    EXPECT_EQ(0, s.digests.crcCalls);
    EXPECT_TRUE(IOUnit::Release(s.unit));
    // The test has given up its reference, so the fixture must not keep the pointer.
    s.unit = nullptr;
    EXPECT_EQ(1, s.digests.crcCalls);
    EXPECT_EQ(ZlibCrc(bytes), s.digests.crc);
}

TEST(IOChecksumUnit, WithoutACallbackThereIsNoUnit)
{
    MemoryStack s;
    // A non-null start value that is never dereferenced. It shows that Create itself sets the out
    // pointer to null.
    IOChecksumUnit* out = reinterpret_cast<IOChecksumUnit*>(&s);
    EXPECT_EQ(s.parent, IOCrc32Unit::Create(nullptr, 10, nullptr, false, &out, s.parent));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(2, s.parent->GetRefCount());  // the reference passed in is simply handed back
    IOUnit::Release(s.parent);
    // Here the callback is present but the parent is null, which also yields no unit.
    EXPECT_EQ(nullptr, IOMd5Unit::Create(nullptr, 10, TakeMd5, false, &out, nullptr));
    EXPECT_EQ(nullptr, out);
}

TEST(IOChecksumUnit, WrittenContentsGiveTheCrcOfZlibAndTheMd5OfMd5sum)
{
    TarnwickTest::TempDir temp;
    const std::string path = temp.Join("stored");
    // The odd 17 bytes keep the total off any round block size.
    const std::vector<uint8_t> bytes = RandomBytes(3 * 1024 * 1024 + 17, 4);

    // As the archive writer stacks them: a range at the data end, MD5, then CRC-32, in one block.
    IOUnitContainer block =
        IOUnitContainer::AllocBlock({sizeof(IOFileUnit), sizeof(IORangeUnit), sizeof(IOMd5Unit), sizeof(IOCrc32Unit)});
    // The units are created from the bottom up, in the same order as the sizes given to
    // AllocBlock.
    IOUnit* unit =
        IOFileUnit::Create(&block, path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenCreateOrTruncate);
    ASSERT_NE(nullptr, unit);
    const uint64_t dataStart = 4096;
    // The range turns offset 0 of the contents into 4096 of the file, so the checksum units above
    // it count from 0 and know nothing of the data start.
    unit = IORangeUnit::Create(&block, dataStart, dataStart + bytes.size(), unit);
    Digests digests;
    IOChecksumUnit* md5Unit = nullptr;
    IOChecksumUnit* crcUnit = nullptr;
    unit = IOMd5Unit::Create(&block, bytes.size(), TakeMd5, false, &md5Unit, unit);
    unit = IOCrc32Unit::Create(&block, bytes.size(), TakeCrc, false, &crcUnit, unit);
    ASSERT_NE(nullptr, md5Unit);
    ASSERT_NE(nullptr, crcUnit);
    // Both units can share one Digests because each callback touches only its own fields.
    md5Unit->SetContext(&digests);
    crcUnit->SetContext(&digests);

    std::mt19937 random(5);
    for (size_t done = 0; done < bytes.size();) {
        // Pieces of 1 to 200000 bytes, with the last cut to what remains.
        const size_t n = std::min<size_t>(bytes.size() - done, 1 + random() % 200000);
        ASSERT_TRUE(unit->Write(bytes.data() + done, done, uint32_t(n)));
        done += n;
        // The digest is complete with the last byte, not before.
        EXPECT_EQ(done == bytes.size() ? 1 : 0, digests.crcCalls);
        EXPECT_EQ(done == bytes.size() ? 1 : 0, digests.md5Calls);
    }
    // Writing a piece again, even the last, completes nothing a second time.
    ASSERT_TRUE(unit->Write(bytes.data() + bytes.size() - 10, bytes.size() - 10, 10));
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(1, digests.crcCalls);
    EXPECT_EQ(1, digests.md5Calls);

    EXPECT_EQ(ZlibCrc(bytes), digests.crc);
    std::string printed;
    // md5sum prints the digest as 32 hex digits followed by a file name, hence the substr below.
    ASSERT_TRUE(TarnwickTest::RunOutsideTool({"md5sum"}, std::string(bytes.begin(), bytes.end()), &printed));
    EXPECT_EQ(printed.substr(0, 32), digests.md5);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), temp.Read("stored").substr(dataStart));
}

// The write at 10 finds the position at 0 and is passed down undigested. The write at 0 then moves
// the position to 10, but the later bytes are not fetched back, so the digest stays incomplete
// although the parent holds all 20.
TEST(IOChecksumUnit, AWriteBeyondThePositionIsNotDigested)
{
    MemoryStack s;
    Digests digests;
    IOChecksumUnit* md5Unit = nullptr;
    s.unit = IOMd5Unit::Create(nullptr, 20, TakeMd5, false, &md5Unit, s.parent);
    md5Unit->SetContext(&digests);
    const std::vector<uint8_t> bytes = RandomBytes(20, 6);
    ASSERT_TRUE(s.unit->Write(bytes.data() + 10, 10, 10));
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 10));
    EXPECT_EQ(10u, md5Unit->GetPosition());
    EXPECT_EQ(0, digests.md5Calls);
    EXPECT_EQ(bytes, s.parent->data);
}

// A position may only move once the parent has taken the bytes. Were it moved earlier, a retry
// would look like contents already digested, and a refused last piece could complete the digest of
// something never stored.
TEST(IOChecksumUnit, AWriteTheParentRefusedIsDigestedWhenTriedAgain)
{
    // Both kinds, stacked as a stored file's writer stacks them.
    MemoryStack s;
    Digests digests;
    IOChecksumUnit* md5Unit = nullptr;
    IOChecksumUnit* crcUnit = nullptr;
    IOUnit* md5 = IOMd5Unit::Create(nullptr, 100, TakeMd5, false, &md5Unit, s.parent);
    s.unit = IOCrc32Unit::Create(nullptr, 100, TakeCrc, false, &crcUnit, md5);
    md5Unit->SetContext(&digests);
    crcUnit->SetContext(&digests);
    const std::vector<uint8_t> bytes = RandomBytes(100, 8);
    const uint32_t pieces[][2] = {{0, 60}, {60, 40}};
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece[0]);
        s.parent->failWrites = true;
        EXPECT_FALSE(s.unit->Write(bytes.data() + piece[0], piece[0], piece[1]));
        // After the refusal both units still stand at the start of the piece, 0 and then 60,
        // although the write passed through both on its way down.
        EXPECT_EQ(piece[0], crcUnit->GetPosition());
        EXPECT_EQ(piece[0], md5Unit->GetPosition());
        s.parent->failWrites = false;
        ASSERT_TRUE(s.unit->Write(bytes.data() + piece[0], piece[0], piece[1]));
    }
    // One call, although the last piece was sent twice: the refused attempt did not complete the
    // digest.
    EXPECT_EQ(1, digests.crcCalls);
    EXPECT_EQ(ZlibCrc(bytes), digests.crc);
    EXPECT_EQ(1, digests.md5Calls);
    Tarnwick::MD5Context context;
    Tarnwick::MD5Init(&context);
    Tarnwick::MD5Update(&context, bytes.data(), uint32_t(bytes.size()));
    uint8_t expected[16];
    Tarnwick::MD5Final(&context, expected);
    std::string hex;
    for (uint8_t byte : expected) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    EXPECT_EQ(hex, digests.md5);
}

namespace {

// Notes on which thread each update ran.
class ThreadNotingUnit : public IOChecksumUnit {
public:
    ThreadNotingUnit(uint8_t owns, uint64_t totalSize, IOUnit* parent_)
        : IOChecksumUnit(owns, totalSize, false, parent_)
    {}
    // One entry per Update call, in order. The vector has no lock, so the test may read it only
    // because a write's update has finished by the time Write returns.
    std::vector<std::thread::id> updates;
    int finals = 0;

protected:
    void Update(const void*, uint32_t) override { updates.push_back(std::this_thread::get_id()); }
    // Counts completions and accepts each one, so that the thread checks are not disturbed by a
    // failing call.
    bool Final() override
    {
        ++finals;
        return true;
    }
};

}  // namespace

TEST(IOChecksumUnit, WritesAreDigestedOnAPoolWorkerAndReadsOnTheCaller)
{
    MemoryStack s;
    // Kept under its own type as well, since updates and finals cannot be reached through the
    // IOUnit pointer.
    ThreadNotingUnit* noting = IOUnitContainer::New<ThreadNotingUnit>(nullptr, 200, s.parent);
    s.unit = noting;
    const std::vector<uint8_t> bytes = RandomBytes(200, 8);
    ASSERT_TRUE(s.unit->Write(bytes.data(), 0, 100));
    ASSERT_TRUE(s.unit->Write(bytes.data() + 100, 100, 100));
    // One update for each write. Asserted before the entries are indexed.
    ASSERT_EQ(2u, noting->updates.size());
    EXPECT_NE(std::this_thread::get_id(), noting->updates[0]);
    EXPECT_NE(std::this_thread::get_id(), noting->updates[1]);
    EXPECT_EQ(1, noting->finals);

    // A reader of the same contents digests on its own thread.
    IOUnit::AddRef(s.parent);
    // A second unit over the same parent, with its own position starting at 0. It consumes the
    // extra reference taken above, as the first unit did the fixture's.
    ThreadNotingUnit* reader = IOUnitContainer::New<ThreadNotingUnit>(nullptr, 200, s.parent);
    uint8_t buffer[200];
    ASSERT_TRUE(reader->Read(buffer, 0, 200, nullptr));
    ASSERT_EQ(1u, reader->updates.size());
    EXPECT_EQ(std::this_thread::get_id(), reader->updates[0]);
    EXPECT_EQ(1, reader->finals);
    IOUnit::Release(reader);
}
