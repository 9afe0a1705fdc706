/*
 * Exercises the heap functions, the shared string, the byte array and the buffer that moves
 * between its own storage and the heap. Most checks write known bytes, change a size or an owner,
 * and read the bytes back; comparing addresses tells a shared or reused block from a new one.
 * Requests that cannot be met end the process, so they run in child processes under a changed
 * environment. Each test makes and releases its own objects.
 */
#include "Source/System/Memory/Memory.h"

#include "Source/System/Using/Using.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

using Tarnwick::ByteArray;
using Tarnwick::SharedString;
using Tarnwick::SharedStringEqual;
using Tarnwick::SharedStringHasher;
using Tarnwick::SharedStringLessI;
using Tarnwick::StackBuffer;
namespace Memory = Tarnwick::Memory;

// Takes one block through growing and shrinking, then tries the edge cases: zero bytes, a null
// block and the raw pair of functions.
TEST(Memory, AllocationsAreUsableAndZeroFilledOnRequest)
{
    uint8_t* zeroed = static_cast<uint8_t*>(Memory::Allocate(4096, Memory::kZeroFill, __FILE__, __LINE__, "test"));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    // Five bytes include the terminator, so the text can be compared as a string after the block
    // has grown.
    std::memcpy(zeroed, "keep", 5);
    // Growing from 4 KiB to 1 MiB may move the block, so the returned pointer has to replace the
    // old one.
    zeroed = static_cast<uint8_t*>(Memory::Reallocate(zeroed, 1 << 20, 0, __FILE__, __LINE__, "test"));
    EXPECT_STREQ(reinterpret_cast<char*>(zeroed), "keep");
    zeroed = static_cast<uint8_t*>(Memory::Reallocate(zeroed, 3, 0, __FILE__, __LINE__, "test"));
    // Three bytes no longer hold the terminator, so only memory can be compared here.
    EXPECT_EQ(std::memcmp(zeroed, "kee", 3), 0);
    Memory::Free(zeroed, 0, __FILE__, __LINE__, "test");

    // Zero bytes still give a block (and realloc to 0 does not read as running out of memory).
    void* empty = Memory::AllocateSimple(0);
    EXPECT_NE(empty, nullptr);
    empty = Memory::Reallocate(empty, 0, 0, __FILE__, __LINE__, "test");
    EXPECT_NE(empty, nullptr);
    Memory::FreeSimple(empty);
    // Reallocating null acts as a fresh allocation and honours the zero-fill flag up to the last
    // byte.
    void* fresh = Memory::Reallocate(nullptr, 16, Memory::kZeroFill, __FILE__, __LINE__, "test");
    EXPECT_EQ(static_cast<uint8_t*>(fresh)[15], 0);
    Memory::FreeSimple(fresh);
    void* raw = Memory::RawAllocate(124);
    EXPECT_NE(raw, nullptr);
    Memory::RawFree(raw);
    // Both ways of freeing accept null and do nothing.
    Memory::Free(nullptr, 0, __FILE__, __LINE__, "test");
    Memory::FreeSimple(nullptr);
}

namespace {

// The C library (and the address sanitizer, when told to) answers an impossible request with null.
// Death tests started while this lives run in processes that read the options again.
class AllowNullFromTheAllocator {
public:
    // Adds the option after any existing ones, separated by a colon: "verbosity=1" becomes
    // "verbosity=1:allocator_may_return_null=1".
    AllowNullFromTheAllocator()
    {
        const char* old = std::getenv("ASAN_OPTIONS");
        hadOld_ = old != nullptr;
        // Copied at once, because the pointer from getenv may no longer be valid after setenv.
        if (old) old_ = old;
        const std::string options = (hadOld_ ? old_ + ":" : std::string()) + "allocator_may_return_null=1";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    ~AllowNullFromTheAllocator()
    {
        if (hadOld_)
            setenv("ASAN_OPTIONS", old_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

private:
    // Tells an unset variable from one set to nothing, so the destructor knows whether to restore
    // it or remove it.
    bool hadOld_ = false;
    std::string old_;
};

// On a 64-bit system this is 2^63 - 1, more than can be allocated, yet far enough below SIZE_MAX
// that adding a small header would not wrap round to a small size.
const size_t kImpossible = SIZE_MAX / 2;

}  // namespace

TEST(MemoryDeathTest, AnUnsatisfiableRequestEndsTheProcess)
{
    // The child must start the program anew: a merely forked one would keep the sanitizer options
    // its parent had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Has to live until the last death check, since each one starts its own process from the
    // current environment.
    AllowNullFromTheAllocator allowNull;
    // The text is matched against what the child writes to standard error, so dying for another
    // reason does not pass.
    EXPECT_DEATH(Memory::Allocate(kImpossible, 0, __FILE__, __LINE__, "test"), "Out of memory");
    EXPECT_DEATH(Memory::Allocate(kImpossible, Memory::kZeroFill, __FILE__, __LINE__, "test"), "Out of memory");
    EXPECT_DEATH(Memory::RawAllocate(kImpossible), "Out of memory");
    EXPECT_DEATH(
        {
            void* block = Memory::AllocateSimple(8);
            Memory::Reallocate(block, kImpossible, 0, __FILE__, __LINE__, "test");
        },
        "Out of memory");
}

TEST(Memory, PhysicalMemoryMatchesTheKernelsCount)
{
    const uint64_t bytes = Tarnwick::System::GetPhysicalMemory();
    FILE* info = std::fopen("/proc/meminfo", "r");
    ASSERT_NE(info, nullptr);
    unsigned long long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, info)) {
        // Lines with another label convert nothing and are skipped. If none matches, kib stays 0
        // and the assertion below stops the test.
        if (std::sscanf(line, "MemTotal: %llu kB", &kib) == 1) break;
    }
    std::fclose(info);
    ASSERT_GT(kib, 0u);
    // Bytes, not pages or kilobytes.
    EXPECT_GT(bytes, kib * 1024 / 2);
    // The kernel's total leaves out memory it reserves, so the bounds are wide: for 16 GiB the
    // result may lie between 8 and 32 GiB. A count in kilobytes would be 1024 times too small and
    // still fail.
    EXPECT_LT(bytes, kib * 1024 * 2);
}

TEST(Memory, RegistersWithTheModuleRegistry)
{
    Tarnwick::Using::Module* memory = Tarnwick::Using::GetModule("Tarnwick::Memory");
    EXPECT_STREQ(memory->name, "Tarnwick::Memory");
    // At least one, not exactly one, because other users in the same process may have raised the
    // count.
    EXPECT_GE(memory->useCount, 1);
    EXPECT_NE(memory->shutdown, nullptr);
}

// Follows the share count as sharers come and go: 1 for the owner, 2 with the copy, 3 with the
// assigned string, 2 after a release and 1 when the scope ends.
TEST(SharedString, CopiesShareOneBufferAndFreeItOnce)
{
    SharedString owner = SharedString::CreateCopy("Key");
    EXPECT_EQ(owner.GetShareCount(), 1u);
    {
        SharedString copy = owner;
        EXPECT_EQ(owner.GetShareCount(), 2u);
        EXPECT_EQ(copy.GetString(), owner.GetString());
        SharedString assigned;
        assigned = copy;
        EXPECT_EQ(owner.GetShareCount(), 3u);
        // Assigning a sharer of the same buffer keeps it alive.
        assigned = owner;
        EXPECT_EQ(owner.GetShareCount(), 3u);
        // Through a reference, so that no compiler takes the self-assignment for a slip.
        SharedString& same = assigned;
        assigned = same;
        EXPECT_EQ(owner.GetShareCount(), 3u);
        copy.Release();
        // A released string reads as empty, not as null.
        EXPECT_STREQ(copy.GetString(), "");
        EXPECT_EQ(owner.GetShareCount(), 2u);
    }
    EXPECT_EQ(owner.GetShareCount(), 1u);
    SharedString moved = std::move(owner);
    // A move hands over the share instead of adding one, so the count stays at 1.
    EXPECT_EQ(moved.GetShareCount(), 1u);
    EXPECT_STREQ(moved.GetString(), "Key");

    SharedString independent = SharedString::CreateCopyOf(moved);
    // CreateCopyOf makes a second buffer, so each string counts only itself.
    EXPECT_NE(independent.GetString(), moved.GetString());
    EXPECT_EQ(independent.GetShareCount(), 1u);
    EXPECT_EQ(moved.GetShareCount(), 1u);
}

// A reference points at the caller's characters and reports a share count of 0. Copying it gives
// another reference, so the text has to outlive them all.
TEST(SharedString, ReferencesOwnNothing)
{
    char text[] = "borrowed";
    SharedString reference = SharedString::CreateReference(text);
    EXPECT_EQ(reference.GetString(), text);
    EXPECT_EQ(reference.GetShareCount(), 0u);
    SharedString copy = reference;
    EXPECT_EQ(copy.GetString(), text);
    reference.Release();
    EXPECT_STREQ(text, "borrowed");

    SharedString owned = SharedString::CreateCopy("owned");
    SharedString view = SharedString::CreateReferenceTo(owned);
    EXPECT_EQ(view.GetString(), owned.GetString());
    // The view adds no share and so cannot keep the buffer alive; it is declared after its owner
    // and therefore destroyed first.
    EXPECT_EQ(owned.GetShareCount(), 1u);
}

TEST(SharedString, HashMapsAreExactAndPathMapsIgnoreCase)
{
    std::unordered_set<SharedString, SharedStringHasher, SharedStringEqual> names;
    names.insert(SharedString::CreateCopy("Key"));
    names.insert(SharedString::CreateCopy("key"));
    names.insert(SharedString::CreateCopy("Key"));
    EXPECT_EQ(names.size(), 2u);
    // The lookup uses a different buffer with the same text, so hashing and equality must work on
    // the characters, not on the address.
    EXPECT_EQ(names.count(SharedString::CreateReference("Key")), 1u);
    EXPECT_EQ(names.count(SharedString::CreateReference("KEY")), 0u);

    std::set<SharedString, SharedStringLessI> paths;
    paths.insert(SharedString::CreateCopy("Data\\Key"));
    paths.insert(SharedString::CreateCopy("data\\key"));
    paths.insert(SharedString::CreateCopy("Data"));
    // The two spellings of the longer path count as one entry, and its prefix "Data" sorts before
    // it.
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_STREQ(paths.begin()->GetString(), "Data");
    EXPECT_EQ(paths.count(SharedString::CreateReference("DATA\\KEY")), 1u);

    // The standard 32-bit FNV-1a hash.
    EXPECT_EQ(Tarnwick::SharedStringHash(SharedString()), 2166136261u);
    // The byte is mixed in before the multiplication: 0x811C9DC5 xor 0x61 is 0x811C9DA4, and that
    // times 0x01000193, cut to 32 bits, gives this value.
    EXPECT_EQ(Tarnwick::SharedStringHash(SharedString::CreateReference("a")), 0xE40C292Cu);
    EXPECT_EQ(Tarnwick::SharedStringHash(SharedString::CreateReference("foobar")), 0xBF9CF968u);
}

TEST(ByteArray, SetSizeKeepsTheLeadingBytes)
{
    ByteArray array;
    EXPECT_EQ(array.data, nullptr);
    array.SetSize(10);
    ASSERT_NE(array.data, nullptr);
    std::memcpy(array.data, "0123456789", 10);
    array.SetSize(4);
    EXPECT_EQ(array.size, 4u);
    EXPECT_EQ(std::memcmp(array.data, "0123", 4), 0);
    array.SetSize(8);
    // After going from 4 to 8 bytes only the first four are defined, so the rest are not compared.
    EXPECT_EQ(std::memcmp(array.data, "0123", 4), 0);
    array.SetSize(0);
    EXPECT_EQ(array.size, 0u);
    EXPECT_EQ(array.data, nullptr);

    array.SetSize(3);
    std::memcpy(array.data, "abc", 3);
    ByteArray taken = std::move(array);
    // The source is read after the move on purpose: it must be empty, or both arrays would free
    // the same block.
    EXPECT_EQ(array.data, nullptr);
    EXPECT_EQ(array.size, 0u);
    EXPECT_EQ(taken.size, 3u);
    EXPECT_EQ(std::memcmp(taken.data, "abc", 3), 0);
}

TEST(StackBuffer, SmallSizesStayInPlace)
{
    StackBuffer<1024> path(100);
    EXPECT_TRUE(path.IsInPlace());
    EXPECT_EQ(path.size, 100u);
    path.Allocate(5000);
    EXPECT_FALSE(path.IsInPlace());
    EXPECT_EQ(path.size, 5000u);
    path.data[4999] = 1;
    path.Allocate(1024);
    // A size equal to the capacity still fits in place; the heap is needed only above it.
    EXPECT_TRUE(path.IsInPlace());
}

TEST(StackBuffer, ResizingMovesBetweenPlaceAndHeapKeepingTheLeadingBytes)
{
    const uint32_t kMiB = 1 << 20;
    // Four mebibytes do not belong on a test thread's stack.
    auto buffer = std::make_unique<StackBuffer<4 * (1 << 20)>>();
    buffer->SetSize(kMiB);
    EXPECT_TRUE(buffer->IsInPlace());
    // Seven is odd, so the low byte of i * 7 takes all 256 values before repeating, and bytes
    // shifted by a small distance would show.
    for (uint32_t i = 0; i < kMiB; ++i) buffer->data[i] = static_cast<uint8_t>(i * 7);

    buffer->SetSize(5 * kMiB);
    EXPECT_FALSE(buffer->IsInPlace());
    // A step of 4093 is just under 4 KiB, so each page is sampled without comparing every byte.
    for (uint32_t i = 0; i < kMiB; i += 4093) ASSERT_EQ(buffer->data[i], static_cast<uint8_t>(i * 7)) << i;
    buffer->data[5 * kMiB - 1] = 0xAB;

    buffer->SetSize(6 * kMiB);
    // This mark lies at the old end of the heap block, so it shows that growing from one heap
    // block to another copies the full old size.
    EXPECT_EQ(buffer->data[5 * kMiB - 1], 0xAB);
    EXPECT_EQ(buffer->data[kMiB - 1], static_cast<uint8_t>((kMiB - 1) * 7));

    buffer->SetSize(kMiB);
    // Shrinking to a size that fits copies the leading bytes back from the heap before that block
    // goes.
    EXPECT_TRUE(buffer->IsInPlace());
    EXPECT_EQ(buffer->size, kMiB);
    for (uint32_t i = 0; i < kMiB; i += 4093) ASSERT_EQ(buffer->data[i], static_cast<uint8_t>(i * 7)) << i;
}

// A buffer that keeps its heap block uses it again for every later size it can hold, in place or
// not in between, keeping the leading bytes where asked; a larger size gets a larger block, and
// Release frees it. Without the keeping, going back in place frees the block as before.
TEST(StackBuffer, AKeptHeapBlockServesEveryLaterSizeItHolds)
{
    const uint32_t kKiB = 1024;
    StackBuffer<kKiB> buffer;
    buffer.KeepHeapBlock(true);
    buffer.Allocate(64 * kKiB);
    uint8_t* const block = buffer.data;
    // Fills the block with other bytes, so that finding the leading text in it later proves a copy
    // was made.
    std::memset(block, 0x5A, 64 * kKiB);

    buffer.Allocate(0);
    EXPECT_TRUE(buffer.IsInPlace());
    buffer.Allocate(40 * kKiB);
    EXPECT_EQ(buffer.data, block);
    // The size is the one asked for, not the 64 KiB the block can hold.
    EXPECT_EQ(buffer.size, 40 * kKiB);

    // Growing from in place, as a read grows its buffer, moves the leading bytes into the block.
    buffer.Allocate(10);
    std::memcpy(buffer.data, "leading!!!", 10);
    ASSERT_TRUE(buffer.TrySetSize(2 * kKiB));
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(std::memcmp(buffer.data, "leading!!!", 10), 0);
    buffer.SetSize(64 * kKiB);
    EXPECT_EQ(buffer.data, block);
    // Still above the 1 KiB held in place, so the data stays in the kept block.
    buffer.SetSize(3 * kKiB);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(std::memcmp(buffer.data, "leading!!!", 10), 0);

    buffer.SetSize(100);
    EXPECT_TRUE(buffer.IsInPlace());
    EXPECT_EQ(std::memcmp(buffer.data, "leading!!!", 10), 0);

    // More than the block holds: a block of the new size, with the bytes kept.
    ASSERT_TRUE(buffer.TrySetSize(128 * kKiB));
    EXPECT_EQ(std::memcmp(buffer.data, "leading!!!", 10), 0);
    buffer.data[128 * kKiB - 1] = 7;
    uint8_t* const larger = buffer.data;
    // The larger block is now the kept one, and a request for exactly its size uses it again.
    buffer.Allocate(128 * kKiB);
    EXPECT_EQ(buffer.data, larger);

    buffer.Release();
    EXPECT_TRUE(buffer.IsInPlace());
    EXPECT_EQ(buffer.size, 0u);
    buffer.KeepHeapBlock(false);
    buffer.Allocate(64 * kKiB);
    buffer.data[0] = 1;
    buffer.Allocate(0);
    buffer.Allocate(2 * kKiB);
    // Not kept: the in-place step let the block go, so this is a block of its own again.
    EXPECT_FALSE(buffer.IsInPlace());
    // Writing the last byte shows that the new block really holds the full size.
    buffer.data[2 * kKiB - 1] = 1;
}
