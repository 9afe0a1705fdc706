// The lock unit: serialises every call that reaches its parent, so that one stack may be used from
// several threads.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/System/Thread/Thread.h"

class IOLockUnit final : public IOUnitOfType<kIOLockUnitType> {
public:
    // A lock unit with a recursive mutex of its own, made with it and destroyed with it. Null for
    // a null parent.
    static IOUnit* Create(IOUnitContainer* container, IOUnit* parent);

    // Each takes the mutex around the parent's call.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    Tarnwick::File::Handle* GetHandle() override;

    // With mutex null the unit uses a mutex of its own; otherwise it locks the one given, which
    // its owner keeps alive longer than the unit.
    IOLockUnit(uint8_t owns, Tarnwick::Mutex* mutex, IOUnit* parent);
    ~IOLockUnit() override;

private:
    class Scope;

    Tarnwick::Mutex* mutex;
    Tarnwick::Mutex ownMutex;
};
