// The lock unit lets one stack be used from several threads: no two calls reach the parent at once.
#include "Source/Packages/IOUnit/IOLockUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Fails the test when two calls are inside it at the same time; each call lingers a little so
// that an unlocked stack would overlap.
class Exclusive : public IOUnitOfType<IOUnitTag("excl")> {
public:
    explicit Exclusive(uint8_t owns) : IOUnitOfType(owns, nullptr) {}
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        Enter();
        std::memset(buffer, int(offset), size);
        if (bytesRead != nullptr) {
            *bytesRead = size;
        }
        return Leave();
    }
    bool Write(const void*, uint64_t, uint32_t) override
    {
        Enter();
        ++writes;  // a plain counter: only correct when calls never overlap
        return Leave();
    }
    bool GetSize(uint64_t* size) override
    {
        Enter();
        *size = uint64_t(writes);
        return Leave();
    }
    void Enter()
    {
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        for (volatile int i = 0; i < 200; ++i) {}
    }
    bool Leave()
    {
        inside.fetch_sub(1);
        return true;
    }
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long writes = 0;
};

}  // namespace

TEST(IOLockUnit, CallsFromManyThreadsReachTheParentOneAtATime)
{
    Exclusive* parent = IOUnitContainer::New<Exclusive>(nullptr);
    IOUnit::AddRef(parent);
    IOUnit* unit = IOLockUnit::Create(nullptr, parent);
    ASSERT_NE(nullptr, unit);
    EXPECT_EQ(kIOLockUnitType, unit->GetType());

    constexpr int kThreads = 6;
    constexpr int kCalls = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([unit, t] {
            uint8_t buffer[16];
            for (int i = 0; i < kCalls; ++i) {
                uint64_t size = 0;
                switch ((i + t) % 3) {
                case 0: unit->Write(buffer, 0, sizeof buffer); break;
                case 1: unit->Read(buffer, uint64_t(t), sizeof buffer, nullptr); break;
                default: unit->GetSize(&size); break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(parent->overlapped.load());
    EXPECT_EQ(long(kThreads) * kCalls / 3, parent->writes);
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(1, parent->GetRefCount());
    EXPECT_TRUE(IOUnit::Release(parent));
    EXPECT_EQ(nullptr, IOLockUnit::Create(nullptr, nullptr));
}
