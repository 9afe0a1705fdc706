/*
 * Gives units their default behaviour, their reference counting and their memory. A call that a
 * unit does not override goes to its parent and fails, or gives null, when there is none. Release
 * finishes and then destroys the part of a stack whose counts reach 0. IOUnitContainer hands out
 * the memory, shared or single, and the ownsMemory flag decides which unit frees it.
 */
#include "Source/Packages/IOUnit/IOUnit.h"

#include "Source/System/Memory/Memory.h"

IOUnit::IOUnit(uint8_t ownsMemory_, IOUnit* parent_) : parent(parent_), ownsMemory(ownsMemory_), refCount(1) {}

IOUnit::~IOUnit() = default;

bool IOUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    return parent != nullptr && parent->Read(buffer, offset, size, bytesRead);
}

bool IOUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    return parent != nullptr && parent->Write(buffer, offset, size);
}

bool IOUnit::Flush() { return parent != nullptr && parent->Flush(); }

bool IOUnit::GetSize(uint64_t* size) { return parent != nullptr && parent->GetSize(size); }

bool IOUnit::SetSize(uint64_t size) { return parent != nullptr && parent->SetSize(size); }

Tarnwick::File::Handle* IOUnit::GetHandle() { return parent != nullptr ? parent->GetHandle() : nullptr; }

bool IOUnit::Finish() { return true; }

bool IOUnit::AskParentSize(IOUnit* parent, uint64_t* size)
{
    if (parent == nullptr) {
        return false;
    }
    if (!parent->GetSize(size)) {
        IOUnit::Release(parent);
        return false;
    }
    return true;
}

void IOUnit::AddRef(IOUnit* unit)
{
    if (unit != nullptr) {
        // Relaxed order is enough, because the caller already holds a reference that keeps the
        // unit alive.
        unit->refCount.fetch_add(1, std::memory_order_relaxed);
    }
}

bool IOUnit::Release(IOUnit* unit)
{
    bool result = true;
    // Finish every unit whose count reaches 0, top first; the reference a dying unit held on its
    // parent is the one given back next.
    size_t dying = 0;
    for (IOUnit* walk = unit; walk != nullptr; walk = walk->parent) {
        // fetch_sub gives the old count, so an old count of 1 means the last reference is gone.
        // Acquire-release order lets the destroying thread see what other threads did before they
        // gave back theirs.
        if (walk->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
            break;
        }
        if (!walk->Finish()) {
            result = false;
        }
        ++dying;
    }
    // Destroy them, top first. The unit that owns a shared block is the lowest of that block, so
    // the block goes only after every unit in it.
    IOUnit* walk = unit;
    for (size_t i = 0; i < dying; ++i) {
        // The parent and the ownership are read first, because the unit's fields are gone once its
        // destructor has run.
        IOUnit* below = walk->parent;
        const bool owns = walk->ownsMemory != 0;
        walk->~IOUnit();
        if (owns) {
            IOUnitContainer::Free(walk);
        }
        walk = below;
    }
    return result;
}

namespace {

void* ZeroedBlock(size_t size)
{
    return Tarnwick::Memory::Allocate(size == 0 ? 1 : size, Tarnwick::Memory::kZeroFill, __FILE__, __LINE__,
                                      "IOUnitContainer");
}

}  // namespace

IOUnitContainer IOUnitContainer::AllocBlock(std::initializer_list<size_t> sizes)
{
    size_t total = 0;
    for (size_t size : sizes) {
        // Rounds as Alloc does, so that the total matches its steps: with a granule of 16, sizes
        // 40 and 20 take 48 + 32 = 80 bytes.
        total += RoundUp(size);
    }
    IOUnitContainer container;
    container.next = static_cast<uint8_t*>(ZeroedBlock(total));
    container.ownsMemory = 1;
    return container;
}

void* IOUnitContainer::Alloc(IOUnitContainer* container, size_t size, uint8_t* ownsMemory)
{
    if (container == nullptr) {
        *ownsMemory = 1;
        return ZeroedBlock(size);
    }
    void* memory = container->next;
    container->next += RoundUp(size);
    *ownsMemory = container->ownsMemory;
    // Only the first unit may own the block, because its address is the block's start, which Free
    // needs.
    container->ownsMemory = 0;
    return memory;
}

void IOUnitContainer::Free(void* unit) { Tarnwick::Memory::Free(unit, 0, __FILE__, __LINE__, "IOUnitContainer"); }

void IOUnitContainer::Discard(IOUnit* unit)
{
    if (unit == nullptr) {
        return;
    }
    const bool owns = unit->OwnsMemory();
    unit->~IOUnit();
    if (owns) {
        Free(unit);
    }
}
