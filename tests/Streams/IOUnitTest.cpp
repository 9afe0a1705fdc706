// Reference counting, finishing order and shared blocks of stream units.
#include "Source/Packages/IOUnit/IOUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A unit that records what happens to it and can be told to fail its Finish.
class ProbeUnit : public IOUnitOfType<IOUnitTag("prob")> {
public:
    // The tests never pass owns: the New calls below list only the arguments after it, and the
    // container fills in whether this unit's memory is the start of an allocation.
    ProbeUnit(uint8_t owns, std::vector<std::string>* log_, const char* name_, bool finishResult_, IOUnit* parent_)
        : IOUnitOfType(owns, parent_), log(log_), name(name_), finishResult(finishResult_)
    {}
    ~ProbeUnit() override
    {
        // Written through a pointer to the test's vector, so the log has to outlive every probe
        // that points to it.
        log->push_back(std::string("destroy ") + name);
        // Touch our own memory: if the block were freed too early, AddressSanitizer would see it.
        std::memset(scratch, 0xA5, sizeof(scratch));
    }
    bool Finish() override
    {
        // Logged before the result is returned, so a Finish that is told to fail still leaves its
        // entry.
        log->push_back(std::string("finish ") + name);
        return finishResult;
    }

private:
    std::vector<std::string>* log;
    // Kept as a pointer, not copied; the tests pass string literals, which live long enough.
    const char* name;
    bool finishResult;
    uint8_t scratch[24] = {};
};

// A lowest unit that answers reads and writes and remembers what it was asked.
class EndUnit : public IOUnitOfType<IOUnitTag("end ")> {
public:
    explicit EndUnit(uint8_t owns) : IOUnitOfType(owns, nullptr) {}
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        lastOffset = offset;
        lastSize = size;
        // The pointer itself is kept, so that a test can tell the caller's own pointer from a
        // substitute that a unit above might have passed down.
        lastBytesRead = bytesRead;
        std::memset(buffer, 0x5A, size);
        // The count is optional: a null pointer means the caller does not want it.
        if (bytesRead != nullptr) {
            *bytesRead = size;
        }
        return true;
    }
    bool Write(const void*, uint64_t offset, uint32_t size) override
    {
        lastOffset = offset;
        lastSize = size;
        return true;
    }
    uint64_t lastOffset = 0;
    uint32_t lastSize = 0;
    uint32_t* lastBytesRead = nullptr;
};

// Overrides nothing, so a call on it shows what the base class does by itself.
class PassUnit : public IOUnitOfType<IOUnitTag("pass")> {
public:
    PassUnit(uint8_t owns, IOUnit* parent_) : IOUnitOfType(owns, parent_) {}
};

}  // namespace

TEST(IOUnitTags, FourCharactersFirstInTheHighByte)
{
    EXPECT_EQ(0x66696C65u, kIOFileUnitType);
    // The 'c' (0x63) lands in the top byte and the blank (0x20) in the lowest.
    EXPECT_EQ(0x63726320u, kIOChecksumUnitType);  // "crc " keeps its trailing blank
    EXPECT_EQ(0x6B656720u, kArchivedFileUnitType);
    EXPECT_EQ(0x6B656752u, kSectorReadUnitType);
}

TEST(IOUnitRelease, WholeStackFinishesTopDownThenDestroysTopDownInOneBlock)
{
    std::vector<std::string> log;
    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(ProbeUnit), sizeof(ProbeUnit), sizeof(ProbeUnit)});
    // The first unit built in a block gets the share that owns the memory. Building from the
    // bottom up makes that the unit destroyed last, so the block is still there while the
    // destructors above it run.
    IOUnit* bottom = IOUnitContainer::New<ProbeUnit>(&block, &log, "bottom", true, nullptr);
    IOUnit* middle = IOUnitContainer::New<ProbeUnit>(&block, &log, "middle", true, bottom);
    IOUnit* top = IOUnitContainer::New<ProbeUnit>(&block, &log, "top", true, middle);
    EXPECT_TRUE(bottom->OwnsMemory());
    EXPECT_FALSE(middle->OwnsMemory());
    EXPECT_FALSE(top->OwnsMemory());
    EXPECT_EQ(1, top->GetRefCount());

    // One call gives back all three: each unit took over the reference to its parent when it was
    // built, so no AddRef was needed while stacking.
    EXPECT_TRUE(IOUnit::Release(top));
    // Finishing is a complete pass of its own, so no unit is destroyed while another still has to
    // finish through it.
    const std::vector<std::string> expected = {"finish top",  "finish middle",  "finish bottom",
                                               "destroy top", "destroy middle", "destroy bottom"};
    EXPECT_EQ(expected, log);
}

TEST(IOUnitRelease, SharedLowestUnitSurvivesWithoutFinishing)
{
    std::vector<std::string> log;
    IOUnit* shared = IOUnitContainer::New<ProbeUnit>(nullptr, &log, "shared", true, nullptr);
    IOUnit::AddRef(shared);  // a second holder, as an archive's unit held by every open file
    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(ProbeUnit), sizeof(ProbeUnit)});
    // Takes over one of the two references to the shared unit; the test keeps the other.
    IOUnit* lower = IOUnitContainer::New<ProbeUnit>(&block, &log, "lower", true, shared);
    IOUnit* upper = IOUnitContainer::New<ProbeUnit>(&block, &log, "upper", true, lower);

    // The shared unit's count goes from 2 to 1 here, so it is neither finished nor destroyed.
    EXPECT_TRUE(IOUnit::Release(upper));
    const std::vector<std::string> expected = {"finish upper", "finish lower", "destroy upper", "destroy lower"};
    EXPECT_EQ(expected, log);
    EXPECT_EQ(1, shared->GetRefCount());

    log.clear();
    EXPECT_TRUE(IOUnit::Release(shared));
    EXPECT_EQ((std::vector<std::string>{"finish shared", "destroy shared"}), log);
}

TEST(IOUnitRelease, FailedFinishIsReportedAndTheRestStillGoes)
{
    std::vector<std::string> log;
    IOUnit* bottom = IOUnitContainer::New<ProbeUnit>(nullptr, &log, "bottom", true, nullptr);
    // The failing unit sits in the middle, so the log shows that both passes go on below it and
    // the result shows that the later success of the bottom does not hide the failure.
    IOUnit* middle = IOUnitContainer::New<ProbeUnit>(nullptr, &log, "middle", false, bottom);
    IOUnit* top = IOUnitContainer::New<ProbeUnit>(nullptr, &log, "top", true, middle);

    EXPECT_FALSE(IOUnit::Release(top));
    const std::vector<std::string> expected = {"finish top",  "finish middle",  "finish bottom",
                                               "destroy top", "destroy middle", "destroy bottom"};
    EXPECT_EQ(expected, log);
}

TEST(IOUnitRelease, NullIsNothingToGiveBack) { EXPECT_TRUE(IOUnit::Release(nullptr)); }

TEST(IOUnitRelease, ConcurrentHoldersOfOneUnitDestroyItOnce)
{
    // The vector has no lock. Only the shared unit writes to it, and that may not happen before
    // the threads are joined.
    std::vector<std::string> log;
    IOUnit* shared = IOUnitContainer::New<ProbeUnit>(nullptr, &log, "shared", true, nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < kRounds; ++i) {
                // Has to come before the stack is built, which takes over this reference and gives
                // it back in Release. Without it the first Release would take the count from 1 to
                // 0 and destroy the unit under the other threads.
                IOUnit::AddRef(shared);
                // Each stack on top of the shared unit is built and given back on this thread.
                IOUnit* top = IOUnitContainer::New<PassUnit>(nullptr, shared);
                IOUnit::Release(top);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(log.empty());
    // 8 threads times 2000 rounds make 16000 references taken and 16000 given back, which leaves
    // the test's own.
    EXPECT_EQ(1, shared->GetRefCount());
    EXPECT_TRUE(IOUnit::Release(shared));
    EXPECT_EQ((std::vector<std::string>{"finish shared", "destroy shared"}), log);
}

TEST(IOUnitBase, PassesUnhandledCallsToTheParentUnchanged)
{
    // Held by its own type so that the recorded fields can be read; the pointer is good until the
    // release of pass, which destroys both units.
    EndUnit* end = IOUnitContainer::New<EndUnit>(nullptr);
    IOUnit* pass = IOUnitContainer::New<PassUnit>(nullptr, end);
    uint8_t buffer[8];
    uint32_t got = 0;
    // The offset needs more than 32 bits: cut to 32 it would arrive as 0x23456789.
    EXPECT_TRUE(pass->Read(buffer, 0x123456789ull, 8, &got));
    EXPECT_EQ(0x123456789ull, end->lastOffset);
    EXPECT_EQ(8u, end->lastSize);
    EXPECT_EQ(&got, end->lastBytesRead);
    EXPECT_EQ(8u, got);
    EXPECT_TRUE(pass->Write(buffer, 1ull << 33, 3));
    // Cut to 32 bits this offset would be 0.
    EXPECT_EQ(1ull << 33, end->lastOffset);
    EXPECT_EQ(3u, end->lastSize);
    // The lowest unit has nothing below it: what it does not implement fails.
    uint64_t size = 0;
    EXPECT_FALSE(pass->GetSize(&size));
    EXPECT_FALSE(pass->Flush());
    EXPECT_EQ(nullptr, pass->GetHandle());
    EXPECT_TRUE(IOUnit::Release(pass));
}

TEST(IOUnitContainer, SharesOfABlockAreRoundedToTheGranule)
{
    // Rounded so that every unit starts aligned for its 64-bit fields: 20 and 30 take 32 each.
    static_assert(IOUnitContainer::kGranule == 16, "the block granule on this platform");
    EXPECT_EQ(32u, IOUnitContainer::RoundUp(20));
    EXPECT_EQ(32u, IOUnitContainer::RoundUp(30));
    EXPECT_EQ(0u, IOUnitContainer::RoundUp(0));

    IOUnitContainer block = IOUnitContainer::AllocBlock({20, 30});
    // Read before the first Alloc, because each Alloc on the block moves next forward by the
    // rounded share.
    uint8_t* start = block.next;
    // Neither 0 nor 1, so the checks below prove that Alloc sets the flag in both cases.
    uint8_t first = 9, second = 9;
    uint8_t* a = static_cast<uint8_t*>(IOUnitContainer::Alloc(&block, 20, &first));
    uint8_t* b = static_cast<uint8_t*>(IOUnitContainer::Alloc(&block, 30, &second));
    EXPECT_EQ(start, a);
    EXPECT_EQ(start + 32, b);
    EXPECT_EQ(start + 64, block.next);
    EXPECT_EQ(1, first);
    EXPECT_EQ(0, second);
    // Covers the padding too: bytes 20 to 31 after the first share and 62 to 63 after the second.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(0, start[i]) << i;  // zero-filled
    }
    // Only the owning share is freed; b lies in the same allocation and goes with it.
    IOUnitContainer::Free(a);

    uint8_t own = 0;
    // Without a block the memory is an allocation of its own, so the caller owns it and frees it
    // separately.
    void* alone = IOUnitContainer::Alloc(nullptr, 40, &own);
    EXPECT_EQ(1, own);
    IOUnitContainer::Free(alone);
}
