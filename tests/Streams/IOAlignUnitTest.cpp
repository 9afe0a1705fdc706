// The align unit against a plain buffer: random reads, writes, flushes and size changes, seeded,
// over every switch and several block and cache sizes; then the cases that show each rule.
#include "Source/Packages/IOUnit/IOAlignUnit.h"
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/File.h"

#include "MemoryUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using StreamsTest::Call;
using StreamsTest::MemoryUnit;

namespace {

struct AlignParams {
    uint32_t blockSize;
    uint32_t cacheEntries;
    bool gather;
    bool exactSize;
    bool unordered;
};

std::string Describe(const AlignParams& p)
{
    std::ostringstream out;
    out << "block " << p.blockSize << ", entries " << p.cacheEntries << ", gather " << p.gather << ", exact "
        << p.exactSize << ", unordered " << p.unordered;
    return out.str();
}

std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
        b = uint8_t(random());
    }
    return bytes;
}

// Runs one seeded sequence of operations on an align unit over a memory parent and on a plain
// buffer, comparing every read, the size and, after each flush and at the end, the parent.
void RunModel(const AlignParams& p, uint32_t seed)
{
    SCOPED_TRACE(Describe(p) + ", seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const uint32_t bs = p.blockSize;
    const size_t initialSize = random() % (6 * bs + 100);
    std::vector<uint8_t> model = RandomBytes(random, initialSize);

    MemoryUnit* parent = MemoryUnit::Create(model);
    IOUnit::AddRef(parent);
    IOUnit* unit = IOAlignUnit::Create(nullptr, 0, bs, p.cacheEntries, p.gather, p.exactSize, 16, p.unordered, parent);
    ASSERT_NE(nullptr, unit);
    if (!p.exactSize) {
        model.resize((initialSize + bs - 1) / bs * bs, 0);
    }

    auto checkParent = [&](const char* when) {
        SCOPED_TRACE(when);
        // What the parent does not hold reads as zeros, and it holds nothing but zeros beyond.
        std::vector<uint8_t> held = parent->data;
        held.resize(std::max(held.size(), model.size()), 0);
        ASSERT_TRUE(std::equal(model.begin(), model.end(), held.begin()));
        ASSERT_TRUE(std::all_of(held.begin() + long(model.size()), held.end(), [](uint8_t b) { return b == 0; }));
        if (p.exactSize) {
            ASSERT_EQ(model.size(), parent->data.size());
        }
    };

    for (int step = 0; step < 400; ++step) {
        const uint32_t what = random() % 100;
        const uint64_t size = model.size();
        if (what < 45) {
            // Writes land anywhere up to a little beyond the end, from one byte to several blocks.
            const uint64_t offset = random() % (size + 2 * bs + 1);
            const uint32_t length = 1 + random() % (3 * bs + 5);
            const std::vector<uint8_t> bytes = RandomBytes(random, length);
            ASSERT_TRUE(unit->Write(bytes.data(), offset, length)) << "step " << step;
            if (offset + length > model.size()) {
                model.resize(size_t(offset + length), 0);
            }
            std::copy(bytes.begin(), bytes.end(), model.begin() + long(offset));
        } else if (what < 85) {
            const uint64_t offset = random() % (size + 2);
            const uint32_t length = random() % (3 * bs + 5);
            const bool withCount = random() % 2 == 0;
            std::vector<uint8_t> got(length + 1, 0xEE);
            uint32_t count = 0xFFFFFFFF;
            const bool ok = unit->Read(got.data(), offset, length, withCount ? &count : nullptr);
            if (withCount) {
                if (offset > size && length > 0) {
                    ASSERT_FALSE(ok) << "step " << step;
                    continue;
                }
                ASSERT_TRUE(ok) << "step " << step;
                const uint64_t expected = offset >= size ? 0 : std::min<uint64_t>(length, size - offset);
                ASSERT_EQ(expected, count) << "step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(expected), model.begin() + long(offset)))
                    << "step " << step << " read " << length << " at " << offset;
                ASSERT_EQ(0xEE, got[expected]) << "read beyond its count";
            } else {
                if (offset + length > size) {
                    ASSERT_FALSE(ok) << "step " << step;
                    continue;
                }
                ASSERT_TRUE(ok) << "step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + length, model.begin() + long(offset)))
                    << "step " << step << " read " << length << " at " << offset;
            }
        } else if (what < 92) {
            ASSERT_TRUE(unit->Flush());
            checkParent("after a flush");
        } else {
            // Cut or grow; the bytes beyond the new end are gone and read as zeros if it grows again.
            const uint64_t newSize = random() % (size + bs + 1);
            ASSERT_TRUE(unit->SetSize(newSize));
            model.resize(size_t(newSize), 0);
        }
        uint64_t reported = 0;
        ASSERT_TRUE(unit->GetSize(&reported));
        ASSERT_EQ(model.size(), reported) << "step " << step;
    }
    const size_t finalSize = model.size();
    EXPECT_TRUE(IOUnit::Release(unit));
    if (!p.exactSize) {
        // Without exact size the last block reaches the parent whole.
        model.resize((finalSize + bs - 1) / bs * bs, 0);
    }
    checkParent("after the release");
    EXPECT_EQ(1, parent->GetRefCount());
    EXPECT_TRUE(IOUnit::Release(parent));
}

}  // namespace

TEST(IOAlignUnitModel, MatchesAPlainBufferOverEverySwitch)
{
    const uint32_t blockSizes[] = {1, 7, 64, 512};
    const uint32_t cacheSizes[] = {1, 2, 5};
    uint32_t seed = 1;
    for (uint32_t bs : blockSizes) {
        for (uint32_t entries : cacheSizes) {
            for (int flags = 0; flags < 8; ++flags) {
                const AlignParams p{bs, entries, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
                for (int run = 0; run < 3; ++run) {
                    RunModel(p, seed++);
                    if (HasFatalFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

namespace {

// A heap align unit over a memory parent; the test keeps a reference to the parent.
struct Stack : StreamsTest::MemoryStack {
    Stack(std::vector<uint8_t> initial, uint32_t blockSize, uint32_t entries, bool gather, bool exactSize,
          bool unordered)
        : MemoryStack(std::move(initial))
    {
        unit = IOAlignUnit::Create(nullptr, 0, blockSize, entries, gather, exactSize, 1, unordered, parent);
    }
};

}  // namespace

TEST(IOAlignUnit, WithoutExactSizeTheSizeIsRoundedUpAndTheTailReadsAsZeros)
{
    Stack s(std::vector<uint8_t>(1000, 0x11), 512, 1, false, false, true);
    uint64_t size = 0;
    ASSERT_TRUE(s.unit->GetSize(&size));
    EXPECT_EQ(1024u, size);
    uint8_t tail[24];
    std::memset(tail, 0xEE, sizeof tail);
    ASSERT_TRUE(s.unit->Read(tail, 1000, 24, nullptr));
    EXPECT_TRUE(std::all_of(tail, tail + 24, [](uint8_t b) { return b == 0; }));
    // Reading it all at once, as whole blocks straight from the parent, also ends in zeros.
    std::vector<uint8_t> all(1024, 0xEE);
    ASSERT_TRUE(s.unit->Read(all.data(), 0, 1024, nullptr));
    EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 1000, [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(all.begin() + 1000, all.end(), [](uint8_t b) { return b == 0; }));
}

TEST(IOAlignUnit, WithoutExactSizeAShortWriteReachesTheParentAsAPaddedBlock)
{
    Stack s({}, 512, 1, false, false, true);
    const char text[] = "0123456789";
    ASSERT_TRUE(s.unit->Write(text, 0, 10));
    EXPECT_TRUE(s.parent->CallsOf('w').empty());  // cached until the flush
    ASSERT_TRUE(s.unit->Flush());
    EXPECT_EQ((std::vector<Call>{{'w', 0, 512}}), s.parent->CallsOf('w'));
    ASSERT_EQ(512u, s.parent->data.size());
    EXPECT_EQ(0, std::memcmp(s.parent->data.data(), text, 10));
    EXPECT_TRUE(std::all_of(s.parent->data.begin() + 10, s.parent->data.end(), [](uint8_t b) { return b == 0; }));
}

TEST(IOAlignUnit, OrderedDirectWriteFirstWritesBackDirtyBlocksLowestFirst)
{
    Stack s({}, 100, 3, true, true, false);
    uint8_t bytes[300];
    std::memset(bytes, 0x42, sizeof bytes);
    // Three partial blocks become dirty in the cache, most recent first: 500, 100, 300. The last
    // one ends the data, so only its 20 bytes go.
    ASSERT_TRUE(s.unit->Write(bytes, 310, 10));
    ASSERT_TRUE(s.unit->Write(bytes, 110, 10));
    ASSERT_TRUE(s.unit->Write(bytes, 510, 10));
    s.parent->calls.clear();
    ASSERT_TRUE(s.unit->Write(bytes, 600, 200));
    const std::vector<Call> expected = {{'w', 100, 100}, {'w', 300, 100}, {'w', 500, 20}, {'w', 600, 200}};
    EXPECT_EQ(expected, s.parent->CallsOf('w'));
}

TEST(IOAlignUnit, UnorderedDirectWriteLeavesTheCacheAlone)
{
    Stack s({}, 100, 3, false, true, true);
    uint8_t bytes[300];
    std::memset(bytes, 0x42, sizeof bytes);
    ASSERT_TRUE(s.unit->Write(bytes, 310, 10));
    s.parent->calls.clear();
    ASSERT_TRUE(s.unit->Write(bytes, 400, 200));
    // Without gather the whole blocks go one per call.
    EXPECT_EQ((std::vector<Call>{{'w', 400, 100}, {'w', 500, 100}}), s.parent->CallsOf('w'));
}

TEST(IOAlignUnit, ReadsAtTheEndAndBeyond)
{
    Stack s(std::vector<uint8_t>(300, 1), 100, 1, true, true, true);
    uint8_t buffer[4];
    uint32_t count = 99;
    EXPECT_TRUE(s.unit->Read(buffer, 300, 4, &count));
    EXPECT_EQ(0u, count);

    Tarnwick::File::SetLastError(0);
    count = 99;
    EXPECT_FALSE(s.unit->Read(buffer, 301, 4, &count));
    EXPECT_EQ(Tarnwick::File::kErrorRange, Tarnwick::File::GetLastError());
    ASSERT_NE(nullptr, Tarnwick::File::GetErrorStack());
    EXPECT_STREQ("IOUnit::Read - Range Error", Tarnwick::File::GetErrorStack()->text);

    // Without a count, a read that would pass the end fails and sets nothing.
    Tarnwick::File::SetLastError(0);
    EXPECT_FALSE(s.unit->Read(buffer, 298, 4, nullptr));
    EXPECT_EQ(0, Tarnwick::File::GetLastError());
    EXPECT_TRUE(s.unit->Read(buffer, 299, 0, nullptr));
}

TEST(IOAlignUnit, WholeBlocksPassStraightToTheParentInOneCallWithGather)
{
    std::vector<uint8_t> initial(1000);
    for (size_t i = 0; i < initial.size(); ++i) {
        initial[i] = uint8_t(i * 7);
    }
    Stack s(initial, 100, 1, true, false, true);
    std::vector<uint8_t> got(450);
    ASSERT_TRUE(s.unit->Read(got.data(), 50, 450, nullptr));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), initial.begin() + 50));
    // The head through the cache, four whole blocks in one call, no tail.
    EXPECT_EQ((std::vector<Call>{{'r', 0, 100}, {'r', 100, 400}}), s.parent->CallsOf('r'));
}

TEST(IOAlignUnit, ReadingTheEndStraightFromTheParentSeesWhatIsStillCached)
{
    // Exact size with gather reads the rest up to the end straight from the parent: the block
    // just written must reach the parent first.
    Stack s(std::vector<uint8_t>(250, 1), 100, 2, true, true, true);
    const uint8_t fresh[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(s.unit->Write(fresh, 240, 10));
    std::vector<uint8_t> got(150);
    ASSERT_TRUE(s.unit->Read(got.data(), 100, 150, nullptr));
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 140, [](uint8_t b) { return b == 1; }));
    EXPECT_TRUE(std::all_of(got.begin() + 140, got.end(), [](uint8_t b) { return b == 9; }));
}

TEST(IOAlignUnit, CutSizeDropsCachedBlocksAndTheParentCopyBeyondIt)
{
    Stack s(std::vector<uint8_t>(400, 5), 100, 4, true, true, true);
    uint8_t b[400];
    ASSERT_TRUE(s.unit->Read(b, 0, 400, nullptr));
    ASSERT_TRUE(s.unit->Read(b, 150, 100, nullptr));  // blocks 100 and 200 cached
    ASSERT_TRUE(s.unit->SetSize(150));
    EXPECT_EQ(150u, s.parent->data.size());
    // Growing again: everything beyond 150 reads as zeros, from the cache or the parent alike.
    ASSERT_TRUE(s.unit->SetSize(400));
    std::vector<uint8_t> got(400, 0xEE);
    ASSERT_TRUE(s.unit->Read(got.data(), 0, 400, nullptr));
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 150, [](uint8_t v) { return v == 5; }));
    EXPECT_TRUE(std::all_of(got.begin() + 150, got.end(), [](uint8_t v) { return v == 0; }));
}

TEST(IOAlignUnit, FailedWriteBackKeepsTheBlockDirty)
{
    Stack s({}, 100, 1, true, true, true);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(s.unit->Write(bytes, 0, 10));
    s.parent->failWrites = true;
    EXPECT_FALSE(s.unit->Flush());
    s.parent->failWrites = false;
    ASSERT_TRUE(s.unit->Flush());
    ASSERT_EQ(10u, s.parent->data.size());
    EXPECT_EQ(0, std::memcmp(s.parent->data.data(), bytes, 10));
}

TEST(IOAlignUnit, CreationNeedsTheParentSize)
{
    MemoryUnit* parent = MemoryUnit::Create();
    IOUnit::AddRef(parent);
    parent->failGetSize = true;
    EXPECT_EQ(nullptr, IOAlignUnit::Create(nullptr, 0, 512, 1, false, false, 1, true, parent));
    EXPECT_EQ(1, parent->GetRefCount());  // the reference handed over was given back
    EXPECT_TRUE(IOUnit::Release(parent));
    EXPECT_EQ(nullptr, IOAlignUnit::Create(0, 512, 1, false, false, 1, nullptr));
}
