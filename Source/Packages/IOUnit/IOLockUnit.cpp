/*
 * Forwards each unit call to the parent while a Scope object holds the mutex, so that calls made
 * through one unit never overlap. The constructor settles which mutex that is, the caller's or the
 * unit's own, and the destructor tears down only the latter.
 */
#include "Source/Packages/IOUnit/IOLockUnit.h"

// Ties the unlock to leaving the method: the parent's result is computed before the destructor
// runs, so the whole forwarded call lies under the mutex.
class IOLockUnit::Scope {
public:
    explicit Scope(Tarnwick::Mutex* mutex_) : mutex(mutex_) { Tarnwick::Mutex::Lock(mutex); }
    ~Scope() { Tarnwick::Mutex::Unlock(mutex); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Tarnwick::Mutex* mutex;
};

IOUnit* IOLockUnit::Create(IOUnitContainer* container, IOUnit* parent)
{
    if (parent == nullptr) {
        return nullptr;
    }
    return IOUnitContainer::New<IOLockUnit>(container, nullptr, parent);
}

IOLockUnit::IOLockUnit(uint8_t owns, Tarnwick::Mutex* mutex_, IOUnit* parent_)
    : IOUnitOfType(owns, parent_), mutex(mutex_), ownMutex()
{
    if (mutex == nullptr) {
        Tarnwick::Mutex::Init(&ownMutex);
        mutex = &ownMutex;
    }
}

IOLockUnit::~IOLockUnit()
{
    // A mutex passed in was not initialised here and belongs to its owner.
    if (mutex == &ownMutex) {
        Tarnwick::Mutex::Destroy(&ownMutex);
    }
}

bool IOLockUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    Scope scope(mutex);
    return parent->Read(buffer, offset, size, bytesRead);
}

bool IOLockUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    Scope scope(mutex);
    return parent->Write(buffer, offset, size);
}

bool IOLockUnit::Flush()
{
    Scope scope(mutex);
    return parent->Flush();
}

bool IOLockUnit::GetSize(uint64_t* size)
{
    Scope scope(mutex);
    return parent->GetSize(size);
}

bool IOLockUnit::SetSize(uint64_t size)
{
    Scope scope(mutex);
    return parent->SetSize(size);
}

Tarnwick::File::Handle* IOLockUnit::GetHandle()
{
    Scope scope(mutex);
    return parent->GetHandle();
}
