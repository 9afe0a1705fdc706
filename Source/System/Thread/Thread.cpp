/*
 * Wraps POSIX threads in reference-counted records and supplies thread-local keys, recursive
 * mutexes, one-time calls and events. Create first runs the one-time setup, which prepares the
 * global mutexes, the key for each thread's own record and the main thread's record. A new thread
 * waits in Main until its record leaves the waiting state, then runs its entry, publishes the
 * result and gives up its reference. The last Release detaches a thread that was not joined, takes
 * the record out of the shared map and frees it.
 */
#include "Source/System/Thread/Thread.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <new>
#include <set>

#include "Source/System/Memory/Memory.h"
#include "Source/System/Time/Time.h"
#include "Source/System/Using/Using.h"

namespace Tarnwick {

namespace {

// Enough for the keys of the core library and a few of the installer's.
const int kKeyTableCapacity = 32;

CallOnceBlock gInitializeOnce;
Mutex gThreadMapMutex;
std::set<Thread::Record*>* gThreadMap;  // made on the first registration, freed when it empties
Mutex gKeyTableMutex;
// Holds pointers, not copies, and entries are not taken out again, so a listed Key must stay alive
// until Shutdown has run.
ThreadLocalStorage::Key* gKeyTable[kKeyTableCapacity];
int gKeyCount;
ThreadLocalStorage::Key gCurrentThreadKey;
Thread::Record* gMainThreadRecord;

Thread::Record* NewRecord(Thread::Entry entry, void* argument, const char* name, int32_t state, int32_t references)
{
    if (!name) name = "";
    size_t nameSize = strlen(name) + 1;
    // One block holds the record and, right behind it, a copy of the name, so the caller's name
    // may go away and a single free releases both.
    void* block = Memory::RawAllocate(sizeof(Thread::Record) + nameSize);
    Thread::Record* record = new (block) Thread::Record();
    char* nameCopy = reinterpret_cast<char*>(record + 1);
    memcpy(nameCopy, name, nameSize);
    record->argument = argument;
    record->entry = entry;
    record->state.store(state);
    record->references.store(references);
    record->result = 0;
    record->owner = nullptr;
    record->joined.store(false);
    record->hasThread = false;
    record->name = nameCopy;
    return record;
}

void DeleteRecord(Thread::Record* record)
{
    // The record was built by placement new in a raw block, so its destructor has to be called by
    // hand before the block is freed.
    record->~Record();
    Memory::RawFree(record);
}

void AddToThreadMap(Thread::Record* record)
{
    Mutex::Lock(&gThreadMapMutex);
    if (!gThreadMap) gThreadMap = new std::set<Thread::Record*>;
    gThreadMap->insert(record);
    Mutex::Unlock(&gThreadMapMutex);
}

void RemoveFromThreadMap(Thread::Record* record)
{
    Mutex::Lock(&gThreadMapMutex);
    if (gThreadMap) {
        gThreadMap->erase(record);
        if (gThreadMap->empty()) {
            delete gThreadMap;
            gThreadMap = nullptr;
        }
    }
    Mutex::Unlock(&gThreadMapMutex);
}

// The thread module's registration, made with thread-local storage; at exit its shutdown frees the
// main thread's record, after thread-local storage has shut down.
Using::GlobalUsePtr gThreadModule;

void ShutdownThreadModule()
{
    Thread::Record* record = gMainThreadRecord;
    gMainThreadRecord = nullptr;
    Thread::Release(record);
}

// Runs inside CallOnce, so nothing here may call Initialize or GetValue: they would wait for this
// very function to end. The mutexes come first because CreateKey and AddToThreadMap lock them. The
// thread that gets here first is the one recorded as the main thread. Its record keeps hasThread
// false, so Wait refuses it and Release does not detach it.
void InitializeOnce(void*)
{
    gThreadModule.reset(new Using::GlobalUse("Tarnwick::Thread", ShutdownThreadModule, Using::GlobalUse::NeedsMemory));
    Mutex::Init(&gKeyTableMutex);
    Mutex::Init(&gThreadMapMutex);
    ThreadLocalStorage::CreateKey(&gCurrentThreadKey, nullptr);
    gMainThreadRecord = NewRecord(nullptr, nullptr, "", Thread::kRunning, 1);
    gMainThreadRecord->thread = pthread_self();
    AddToThreadMap(gMainThreadRecord);
    pthread_setspecific(gCurrentThreadKey.key, gMainThreadRecord);
}

pthread_mutexattr_t gRecursiveAttribute;
CallOnceBlock gRecursiveAttributeOnce;

void MakeRecursiveAttribute(void*)
{
    pthread_mutexattr_init(&gRecursiveAttribute);
    pthread_mutexattr_settype(&gRecursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

}  // namespace

namespace Thread {

// The POSIX entry of every thread that Create starts.
static void* Main(void* argument)
{
    Record* record = static_cast<Record*>(argument);
    pthread_setspecific(gCurrentThreadKey.key, record);
    // The start gate: the body never runs before Create has filled in the record, nor before the
    // owner of a suspended thread lets it go.
    while (record->state.load(std::memory_order_acquire) == kWaiting) System::Sleep(1);
    int result = record->entry(record->argument);
    // The result is written before the release store, so whoever reads kFinished with acquire also
    // sees the result.
    record->result = result;
    record->state.store(kFinished, std::memory_order_release);
    // Gives up the thread's own reference. The record may be freed by this call, which is why the
    // return value comes from the local copy.
    Release(record);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

bool Create(Entry entry, void* argument, Record** out, const char* name, uint32_t flags, size_t stackSize)
{
    ThreadLocalStorage::Initialize();
    // Two references: one for the caller, given up with Release, and one for the new thread, given
    // up at the end of Main.
    Record* record = NewRecord(entry, argument, name, kWaiting, 2);
    AddToThreadMap(record);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize > 0) {
        // pthread_attr_setstacksize rejects sizes below the minimum, so smaller requests are
        // raised to it; 0 keeps the system's default.
        const size_t smallest = static_cast<size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, stackSize < smallest ? smallest : stackSize);
    }
    int failed = pthread_create(&record->thread, &attributes, Main, record);
    pthread_attr_destroy(&attributes);
    if (failed) {
        // No thread runs, so nobody will give up the second reference; the record is deleted
        // directly instead of through Release.
        RemoveFromThreadMap(record);
        DeleteRecord(record);
        if (out) *out = nullptr;
        return false;
    }
    record->hasThread = true;
    if (out) *out = record;
    // Opening the gate comes last: the body then finds thread, hasThread and the caller's *out
    // already set. With kStartSuspended the state stays kWaiting until someone else changes it.
    if (!(flags & kStartSuspended)) record->state.store(kRunning, std::memory_order_release);
    return true;
}

bool CreateDetached(Entry entry, void* argument, const char* name)
{
    Record* record;
    if (!Create(entry, argument, &record, name, 0, 0)) return false;
    // Whichever of this call and the one in Main comes second detaches the thread and frees the
    // record.
    Release(record);
    return true;
}

void Release(Record* record)
{
    // fetch_sub returns the count before the subtraction: 2 means another holder remains, 1 means
    // this was the last.
    if (!record || record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // A joined thread is gone already; detaching it again would touch a freed thread.
    if (record->hasThread && !record->joined.load(std::memory_order_acquire)) pthread_detach(record->thread);
    RemoveFromThreadMap(record);
    DeleteRecord(record);
}

// The caller must hold a reference throughout, since the thread drops its own before the join
// returns. A finished thread is not joined here; the last Release detaches it. Joining a thread
// still held at the start gate blocks until it is let go. A record owned by another record gives
// true at once, without waiting.
bool Wait(Record* record)
{
    if (record->state.load(std::memory_order_acquire) == kFinished) return true;
    if (record->owner && record->owner != record) return true;
    if (!record->hasThread) return false;
    if (pthread_join(record->thread, nullptr) != 0) return false;
    record->joined.store(true, std::memory_order_release);
    return true;
}

// A thread still waiting at the start gate counts as running.
bool IsRunning(const Record* record) { return record->state.load(std::memory_order_acquire) != kFinished; }

}  // namespace Thread

namespace ThreadLocalStorage {

void Initialize() { CallOnce(&gInitializeOnce, InitializeOnce, nullptr); }

// Needs the table's mutex, so Initialize must have run. When all 32 places are taken the new
// system key is deleted again and the call fails.
bool CreateKey(Key* key, Destructor destructor)
{
    if (pthread_key_create(&key->key, destructor) != 0) return false;
    // Complete before it is listed: the module's shutdown reads the table's destructors.
    key->destructor = destructor;
    Mutex::Lock(&gKeyTableMutex);
    bool listed = gKeyCount < kKeyTableCapacity;
    if (listed) gKeyTable[gKeyCount++] = key;
    Mutex::Unlock(&gKeyTableMutex);
    if (!listed) {
        pthread_key_delete(key->key);
        return false;
    }
    // Stored last with release order, so a thread that sees created in GetValue without the lock
    // also sees the finished key.
    key->created.store(true, std::memory_order_release);
    return true;
}

void* GetValue(Key* key, Factory factory, void* factoryArgument, Destructor destructor)
{
    Initialize();
    if (!key->created.load(std::memory_order_acquire)) {
        // CreateKey locks this mutex again on the same thread, which works only because Mutex is
        // recursive.
        Mutex::Lock(&gKeyTableMutex);
        // Another thread may have made the key while this one waited for the table.
        bool created = key->created.load(std::memory_order_acquire) || CreateKey(key, destructor);
        Mutex::Unlock(&gKeyTableMutex);
        if (!created) return nullptr;
    }
    void* value = pthread_getspecific(key->key);
    if (value || !factory) return value;
    // Runs once for each thread that has no value yet, outside the lock. A null from the factory
    // is not remembered, so the next call tries again.
    value = factory(factoryArgument);
    pthread_setspecific(key->key, value);
    return value;
}

namespace {

// Values of the calling thread; other threads' values go when those threads end.
void Shutdown()
{
    Mutex::Lock(&gKeyTableMutex);
    for (int index = 0; index < gKeyCount; ++index) {
        Key* key = gKeyTable[index];
        if (!key->destructor) continue;
        void* value = pthread_getspecific(key->key);
        if (value) {
            // Cleared before the destructor runs, so the value is not destroyed a second time when
            // the thread ends.
            pthread_setspecific(key->key, nullptr);
            key->destructor(value);
        }
    }
    Mutex::Unlock(&gKeyTableMutex);
}

Using::GlobalUse gRegistration("Tarnwick::ThreadLocalStorage", Shutdown);
// The comma expression exists to run AddDependency during static initialization; the value itself
// is not used.
[[maybe_unused]] const bool gNeedsThreads =
    (Using::AddDependency("Tarnwick::ThreadLocalStorage", "Tarnwick::Thread"), true);

}  // namespace

}  // namespace ThreadLocalStorage

void Mutex::Init(Mutex* mutex)
{
    // Every mutex shares one recursive attribute, made on the first Init. A thread may lock again
    // what it holds and must unlock as often.
    CallOnce(&gRecursiveAttributeOnce, MakeRecursiveAttribute, nullptr);
    pthread_mutex_init(&mutex->mutex, &gRecursiveAttribute);
}

void Mutex::Lock(Mutex* mutex) { pthread_mutex_lock(&mutex->mutex); }

void Mutex::Unlock(Mutex* mutex) { pthread_mutex_unlock(&mutex->mutex); }

void Mutex::Destroy(Mutex* mutex) { pthread_mutex_destroy(&mutex->mutex); }

namespace Atomic {

int32_t Increment(int32_t* address) { return __atomic_add_fetch(address, 1, __ATOMIC_SEQ_CST); }

int32_t Decrement(int32_t* address) { return __atomic_sub_fetch(address, 1, __ATOMIC_SEQ_CST); }

}  // namespace Atomic

// The caller that raises the counter from 0 runs the function; the others poll until done is set,
// so all return after it has finished. A function that calls CallOnce on its own block waits
// forever.
void CallOnce(CallOnceBlock* block, void (*function)(void* argument), void* argument)
{
    if (block->done.load(std::memory_order_acquire)) return;
    if (block->counter.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(argument);
        block->done.store(true, std::memory_order_release);
        return;
    }
    while (!block->done.load(std::memory_order_acquire)) System::Sleep(1);
}

namespace {

// The system can refuse an event for want of resources for a moment; a few tries, then give up.
const int kEventCreateTries = 8;

}  // namespace

bool REvent::Create(REvent* event)
{
    for (int attempt = 0; attempt < kEventCreateTries; ++attempt) {
        if (attempt > 0) System::Sleep(1);
        if (pthread_mutex_init(&event->mutex, nullptr) != 0) continue;
        pthread_condattr_t attributes;
        bool made = pthread_condattr_init(&attributes) == 0;
        if (made) {
            // The monotonic clock must match the one TimedWait reads; changes to the wall clock
            // then neither shorten nor stretch a wait.
            made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                   pthread_cond_init(&event->condition, &attributes) == 0;
            pthread_condattr_destroy(&attributes);
        }
        if (made) {
            event->signalled = false;
            return true;
        }
        // Undoes this attempt's mutex, so the next attempt starts from nothing.
        pthread_mutex_destroy(&event->mutex);
    }
    return false;
}

void REvent::Signal(REvent* event)
{
    pthread_mutex_lock(&event->mutex);
    // The flag keeps a signal that arrives while nobody waits. Two signals before a wait count as
    // one.
    event->signalled = true;
    pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

void REvent::Wait(REvent* event)
{
    pthread_mutex_lock(&event->mutex);
    while (!event->signalled) pthread_cond_wait(&event->condition, &event->mutex);
    // Taking the signal clears it, so one signal lets one waiter through.
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

REvent* REvent::TimedWait(uint32_t milliseconds, REvent* event)
{
    pthread_mutex_lock(&event->mutex);
    if (!event->signalled && milliseconds > 0) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
        // Both parts are below one second, so one carry is enough: 1500 ms from 10 s 700000000 ns
        // gives 11 s 1200000000 ns, carried to 12 s 200000000 ns. The deadline is absolute, so
        // early wake-ups do not extend the wait.
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        while (!event->signalled) {
            if (pthread_cond_timedwait(&event->condition, &event->mutex, &deadline) == ETIMEDOUT) break;
        }
    }
    // Read under the mutex even after a timeout, so a signal that came at the last moment is still
    // taken. With 0 milliseconds this is a plain poll.
    bool taken = event->signalled;
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    return taken ? event : nullptr;
}

// No thread may still be waiting on the event.
void REvent::Destroy(REvent* event)
{
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
}

}  // namespace Tarnwick
