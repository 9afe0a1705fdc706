// Stream units: reference-counted byte streams addressed by absolute 64-bit offsets.
//
// Units stack. Every unit but the lowest wraps one other unit, its parent, and passes down the
// calls it does not handle itself. A stack is built from the bottom (a file unit) upwards; each
// creation function takes over the caller's reference to the parent (it releases it when the
// creation fails) and hands back the new unit with one reference. The caller keeps only the top
// unit and gives the whole stack back with one IOUnit::Release.
//
// The units of one stored file can share one heap block (IOUnitContainer), so that opening a
// file costs one allocation however many units its stack has.
//
// Results are plain success flags. Where a unit records the cause of a failure, it is in the
// File module's per-thread last error and error stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>

namespace Tarnwick {
namespace File {
struct Handle;
}  // namespace File
}  // namespace Tarnwick

// A four-character type tag as a 32-bit value, the first character in the most significant byte:
// IOUnitTag("file") is 0x66696C65.
constexpr uint32_t IOUnitTag(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
           uint32_t(uint8_t(text[3]));
}

// The tags of the unit kinds. Nothing branches on them; they name a unit in diagnostics.
constexpr uint32_t kIOFileUnitType = IOUnitTag("file");
constexpr uint32_t kIOAlignUnitType = IOUnitTag("alig");
constexpr uint32_t kIOVerifyUnitType = IOUnitTag("veri");
constexpr uint32_t kIOLockUnitType = IOUnitTag("lock");
constexpr uint32_t kIORangeUnitType = IOUnitTag("rang");
constexpr uint32_t kIOChecksumUnitType = IOUnitTag("crc ");
constexpr uint32_t kSectorReadUnitType = IOUnitTag("kegR");
constexpr uint32_t kSectorWriteUnitType = IOUnitTag("kegW");
constexpr uint32_t kArchivedFileUnitType = IOUnitTag("keg ");

class IOUnit {
public:
    // The kind's four-character tag.
    virtual uint32_t GetType() const = 0;

    // Reads size bytes at offset. With bytesRead null the call succeeds only when all size bytes
    // were delivered; with bytesRead given, a read that reaches the end of the data may deliver
    // fewer and bytesRead receives the count. A unit that shortens a read passes the shortened
    // size down with the same bytesRead, so that the lowest unit reports the count.
    virtual bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead);
    // Succeeds only when all size bytes were taken.
    virtual bool Write(const void* buffer, uint64_t offset, uint32_t size);
    virtual bool Flush();
    // The unit's own data size.
    virtual bool GetSize(uint64_t* size);
    virtual bool SetSize(uint64_t size);
    // The open file at the bottom of the stack.
    virtual Tarnwick::File::Handle* GetHandle();

    // Runs from IOUnit::Release when the count reaches 0; it does not touch the parent.
    virtual ~IOUnit();

    // Runs from IOUnit::Release before any unit of the dying part of the stack is destroyed, top
    // unit first. Where a unit has work that can fail at the end (closing a file, completing a
    // digest), it does it here, so that IOUnit::Release reports it.
    virtual bool Finish();

    // Adds one reference (atomically). A null unit is ignored.
    static void AddRef(IOUnit* unit);

    // Gives back one reference to a stack: every unit whose count reaches 0 is finished (top
    // first), then destroyed (top first), and the walk goes down as long as the reference that a
    // dying unit held on its parent was the last one. False when a Finish failed; the other units
    // are still finished and destroyed. A null unit gives true.
    static bool Release(IOUnit* unit);

    IOUnit* GetParent() const { return parent; }
    int32_t GetRefCount() const { return refCount.load(std::memory_order_acquire); }
    bool OwnsMemory() const { return ownsMemory != 0; }

    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

protected:
    // A unit starts with one reference, held by its creator. With parent given, the unit takes
    // over the caller's reference to it.
    IOUnit(uint8_t ownsMemory, IOUnit* parent);

    // Units are given back with IOUnit::Release, never deleted.
    static void operator delete(void*) {}

    // For creation functions that need the parent's size first: false for a null parent, and false
    // after releasing the parent when it cannot tell its size.
    static bool AskParentSize(IOUnit* parent, uint64_t* size);

    // Sets error 10 and posts the text with source 1: an offset outside a unit's data.
    static void PostRangeError(const char* text);

    // The range check against a limit of the unit's data: a range that ends at or before the limit
    // passes; one that starts below it but passes it is cut at the limit when bytesRead is given and
    // fails otherwise; one that starts at or beyond it is error 10 with "IOUnit::Clamp - Range Error".
    static bool Clamp(uint64_t limit, uint64_t offset, uint32_t* size, const uint32_t* bytesRead);

    IOUnit* parent;
    uint8_t ownsMemory;
    std::atomic<int32_t> refCount;
};

// Supplies GetType for a kind; Base is IOUnit or a kind that adds operations of its own.
template <uint32_t Tag, class Base = IOUnit>
class IOUnitOfType : public Base {
public:
    uint32_t GetType() const override { return Tag; }

protected:
    using Base::Base;
};

// One heap block shared by several units, handed out from the bottom of the stack upwards.
struct IOUnitContainer {
    uint8_t* next;       // next free address
    uint8_t ownsMemory;  // 1 until the first unit of the block has taken the ownership

    // Each unit's share of a block is rounded up to this, so that every unit starts aligned for
    // its 64-bit fields and its table of virtual operations.
    static constexpr size_t kGranule = alignof(std::max_align_t);
    static constexpr size_t RoundUp(size_t size) { return (size + kGranule - 1) & ~(kGranule - 1); }

    // A new zero-filled block for units of the given sizes (0 stands for a unit not made).
    static IOUnitContainer AllocBlock(std::initializer_list<size_t> sizes);

    // Memory for one unit. With a container: its next free address, which then advances; the
    // first unit allocated owns the block (ownsMemory 1), every later one gets 0. The block must
    // have been sized for every unit allocated from it. Without a container: a zero-filled block
    // of its own, ownsMemory 1.
    static void* Alloc(IOUnitContainer* container, size_t size, uint8_t* ownsMemory);

    // Frees the block that starts at the unit.
    static void Free(void* unit);

    // Allocates a unit of type Unit and constructs it with (ownsMemory, arguments...).
    template <class Unit, class... Arguments>
    static Unit* New(IOUnitContainer* container, Arguments&&... arguments)
    {
        static_assert(alignof(Unit) <= kGranule, "a unit must fit the block granule");
        uint8_t owns = 0;
        void* memory = Alloc(container, sizeof(Unit), &owns);
        return ::new (memory) Unit(owns, std::forward<Arguments>(arguments)...);
    }

    // Undoes New for a unit that was never handed out: destroys it and frees its memory when it
    // owns it. The parent is not touched.
    static void Discard(IOUnit* unit);
};
