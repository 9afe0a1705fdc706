// Threads with reference-counted handles and a start gate, thread-local values made on first use,
// recursive mutexes, a run-once gate, atomic counters and auto-reset events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Tarnwick {

namespace Thread {

typedef int (*Entry)(void* argument);

// Flag of Create: the thread waits at its start gate until the owner sets its state to kRunning.
enum : uint32_t { kStartSuspended = 1 };

enum : int32_t { kWaiting = 0, kRunning = 1, kFinished = -1 };

// One per thread started by Create, and one for the main thread. Allocated as one block with the
// name after it.
struct Record {
    pthread_t thread;
    void* argument;
    Entry entry;
    std::atomic<int32_t> state;       // kWaiting, kRunning or kFinished
    std::atomic<int32_t> references;  // the creator's and the thread's own at the start
    int32_t result;                   // the entry's result, readable once the thread has finished
    Record* owner;                    // when set to another record, Wait does not join
    std::atomic<bool> joined;         // Wait joined the thread: it must not be detached any more
    bool hasThread;                   // false for the main thread's record
    const char* name;                 // "" for none
};

// Starts a thread running entry(argument). With kStartSuspended the body waits until
// record->state is set to kRunning. A stack size above 0 sets the thread's stack size. The caller
// owns one reference to *out; on failure *out is null.
bool Create(Entry entry, void* argument, Record** out, const char* name, uint32_t flags, size_t stackSize);

// Create, then drop the creator's reference: the record goes when the body returns.
bool CreateDetached(Entry entry, void* argument, const char* name);

// Drops one reference; the last one frees the record.
void Release(Record* record);

// Waits until the thread has ended. True at once when it already has.
bool Wait(Record* record);

bool IsRunning(const Record* record);

}  // namespace Thread

namespace ThreadLocalStorage {

typedef void (*Destructor)(void* value);
typedef void* (*Factory)(void* argument);

// A thread-local slot; define it with static storage and it is created on first use.
struct Key {
    pthread_key_t key{};
    Destructor destructor = nullptr;
    std::atomic<bool> created{false};
};

// Once per process; every other function here calls it when needed.
void Initialize();

bool CreateKey(Key* key, Destructor destructor);

// The calling thread's value of the key, made with factory(factoryArgument) on the thread's first
// call. The key is created on first use with the destructor, which the system calls with each
// thread's value when that thread ends. Null when the key cannot be created.
void* GetValue(Key* key, Factory factory, void* factoryArgument, Destructor destructor);

}  // namespace ThreadLocalStorage

// Every mutex of the core library is recursive.
struct Mutex {
    pthread_mutex_t mutex;

    static void Init(Mutex* mutex);
    static void Lock(Mutex* mutex);
    static void Unlock(Mutex* mutex);
    static void Destroy(Mutex* mutex);
};

namespace Atomic {
// Add 1 or -1 and return the new value.
int32_t Increment(int32_t* address);
int32_t Decrement(int32_t* address);
}  // namespace Atomic

// A run-once gate; zero-initialised (static storage, or "CallOnceBlock block;").
struct CallOnceBlock {
    std::atomic<bool> done{false};
    std::atomic<int32_t> counter{0};
};

// Runs function(argument) once per block. Callers that arrive while it runs wait until it is done.
void CallOnce(CallOnceBlock* block, void (*function)(void* argument), void* argument);

// An auto-reset event: signals do not add up, one wait takes the signal.
struct REvent {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool signalled;

    // False when the system refuses the event after a few tries.
    static bool Create(REvent* event);
    static void Signal(REvent* event);
    static void Wait(REvent* event);
    // The event when it was signalled within the milliseconds (0: only when already signalled),
    // else null.
    static REvent* TimedWait(uint32_t milliseconds, REvent* event);
    static void Destroy(REvent* event);
};

// Gives a block its own pool of autoreleased objects on platforms that have them; nothing to do
// here.
class AutoreleasePoolScope {
public:
    AutoreleasePoolScope() {}
    ~AutoreleasePoolScope() {}
    AutoreleasePoolScope(const AutoreleasePoolScope&) = delete;
    AutoreleasePoolScope& operator=(const AutoreleasePoolScope&) = delete;
};

}  // namespace Tarnwick
