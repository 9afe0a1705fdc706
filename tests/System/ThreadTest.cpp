/*
 * Runs real threads through the Thread, Mutex, Atomic, CallOnce, ThreadLocalStorage and REvent
 * calls and checks what they leave behind. A body gets a pointer to a struct, often on the test's
 * own stack, and reports through atomics, events or its return value, which ends up in the record.
 * The order therefore matters: let the body go, wait for it, read the result, release the record,
 * and only then destroy the events or mutexes it used. A replacement for one C library call lets a
 * test make event creation fail on demand.
 */
#include "Source/System/Thread/Thread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <vector>

#include <gtest/gtest.h>

#include "Source/System/Time/Time.h"

// The system refusing to make events. An event's condition is set to the monotonic clock when it is
// made, and nothing else in this program sets a condition's clock, so refusing that call here refuses
// the event; every other call goes through to the C library.
namespace {
std::atomic<int> gClockRefusals{0};  // how many of the next calls are refused
// Counts the refused calls too, so it shows how many tries were made.
std::atomic<int> gClockCalls{0};
}  // namespace

// Because the program defines this name itself, calls to it land here before the C library's
// version. The signature has to agree with the one declared in pthread.h.
extern "C" int pthread_condattr_setclock(pthread_condattr_t* attributes, clockid_t clock) noexcept
{
    using Real = int (*)(pthread_condattr_t*, clockid_t);
    // RTLD_NEXT asks for the next definition after this one; a plain lookup by name could find
    // this function again and recurse. Being a static local, it is looked up once, even with
    // several threads calling.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_condattr_setclock"));
    ++gClockCalls;
    if (gClockRefusals.load() > 0) {
        --gClockRefusals;
        // The pthread calls return their error number and do not report it through errno.
        return EAGAIN;
    }
    return real(attributes, clock);
}

namespace Tarnwick {
namespace {

int ReturnArgumentPlusOne(void* argument) { return *static_cast<int*>(argument) + 1; }

// The record is shared by the creator and the thread, each holding a reference. Waiting joins the
// thread, after which its result can be read and one reference is left to release.
TEST(ThreadTest, RunsTheBodyAndKeepsItsResult)
{
    int input = 41;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(ReturnArgumentPlusOne, &input, &record, "worker", 0, 0));
    ASSERT_NE(nullptr, record);
    EXPECT_STREQ("worker", record->name);
    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_FALSE(Thread::IsRunning(record));
    EXPECT_EQ(42, record->result);
    // The thread gave back its own reference; the creator's is the last.
    EXPECT_EQ(1, record->references.load());
    // Joined: the last release must not detach it again.
    EXPECT_TRUE(record->joined.load());
    Thread::Release(record);
}

// Lives on the test's stack while the thread uses it, so the test must wait for the thread before
// leaving or destroying the event.
struct Gate {
    std::atomic<bool> ran{false};
    REvent finish;
};

int MarkRanAndWait(void* argument)
{
    Gate* gate = static_cast<Gate*>(argument);
    gate->ran = true;
    REvent::Wait(&gate->finish);
    return 7;
}

TEST(ThreadTest, SuspendedThreadWaitsAtTheStartGate)
{
    Gate gate;
    ASSERT_TRUE(REvent::Create(&gate.finish));
    Thread::Record* record = nullptr;
    // A null name is accepted and stored as an empty one.
    ASSERT_TRUE(Thread::Create(MarkRanAndWait, &gate, &record, nullptr, Thread::kStartSuspended, 0));
    EXPECT_STREQ("", record->name);
    // Long enough for a thread that ignored the gate to have set the flag. While held there it
    // already counts as running.
    System::Sleep(50);
    EXPECT_FALSE(gate.ran.load());
    EXPECT_TRUE(Thread::IsRunning(record));

    // Storing the state is all it takes to open the gate; there is no separate resume call.
    record->state = Thread::kRunning;
    // The loop is bounded, so a thread that never starts fails the test after some seconds and
    // does not hang it.
    for (int i = 0; i < 5000 && !gate.ran; ++i) System::Sleep(1);
    EXPECT_TRUE(gate.ran.load());
    REvent::Signal(&gate.finish);
    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_EQ(7, record->result);
    Thread::Release(record);
    REvent::Destroy(&gate.finish);
}

TEST(ThreadTest, WaitOnAFinishedThreadDoesNotJoin)
{
    int input = 1;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(ReturnArgumentPlusOne, &input, &record, "quick", 0, 0));
    // Polls and does not wait, so the thread has surely ended before Wait is first called. Wait
    // then answers true without a join and leaves the joined flag clear.
    for (int i = 0; i < 5000 && Thread::IsRunning(record); ++i) System::Sleep(1);
    ASSERT_FALSE(Thread::IsRunning(record));
    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_FALSE(record->joined.load());
    EXPECT_EQ(2, record->result);
    Thread::Release(record);  // detaches the ended, unjoined thread
}

TEST(ThreadTest, WaitDoesNotJoinAThreadOwnedByAnotherRecord)
{
    Gate gate;
    ASSERT_TRUE(REvent::Create(&gate.finish));
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(MarkRanAndWait, &gate, &record, "owned", 0, 0));
    Thread::Record other;
    // Any owner other than null will do here; the other record never has a thread of its own.
    record->owner = &other;
    EXPECT_TRUE(Thread::Wait(record));  // would block for good if it joined
    EXPECT_TRUE(Thread::IsRunning(record));
    REvent::Signal(&gate.finish);
    // With the owner cleared, Wait joins again. That is needed before the gate goes, as the thread
    // may still be returning from its event.
    record->owner = nullptr;
    EXPECT_TRUE(Thread::Wait(record));
    Thread::Release(record);
    REvent::Destroy(&gate.finish);
}

struct DetachedBody {
    REvent done;
    std::atomic<int> calls{0};
};

int CountAndSignal(void* argument)
{
    DetachedBody* body = static_cast<DetachedBody*>(argument);
    ++body->calls;
    REvent::Signal(&body->done);
    return 0;
}

TEST(ThreadTest, DetachedThreadsRunWithoutAHandle)
{
    DetachedBody body;
    ASSERT_TRUE(REvent::Create(&body.done));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Thread::CreateDetached(CountAndSignal, &body, "detached"));
        // Each start is matched by a wait before the next one, because signals do not add up: two
        // threads finishing together could leave only one signal to find.
        ASSERT_NE(nullptr, REvent::TimedWait(5000, &body.done));
    }
    EXPECT_EQ(20, body.calls.load());
    // Let the last thread return and free its record before the event goes.
    System::Sleep(20);
    REvent::Destroy(&body.done);
}

// Asks the system for the size the running thread really has, in KiB, so 4 MiB comes back as 4096.
// If the query fails the size stays 0 and the check fails.
int ReportStackSize(void*)
{
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return static_cast<int>(size / 1024);
}

TEST(ThreadTest, StackSizeIsApplied)
{
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(ReportStackSize, nullptr, &record, "stack", 0, 4 * 1024 * 1024));
    ASSERT_TRUE(Thread::Wait(record));
    // At least, not exactly, since the system may round a stack up.
    EXPECT_GE(record->result, 4 * 1024);
    Thread::Release(record);
}

struct MutexProbe {
    Mutex mutex;
};

// Has to run on a thread that does not hold the mutex: it is recursive, so the holder's own try
// would succeed. A successful try is undone at once, leaving the mutex as it was.
int TryLock(void* argument)
{
    MutexProbe* probe = static_cast<MutexProbe*>(argument);
    if (pthread_mutex_trylock(&probe->mutex.mutex) != 0) return 0;
    pthread_mutex_unlock(&probe->mutex.mutex);
    return 1;
}

// Runs the body on a thread of its own to its end; its result, or -1 when no thread started.
int RunOnAThread(Thread::Entry body, void* argument)
{
    Thread::Record* record = nullptr;
    if (!Thread::Create(body, argument, &record, "probe", 0, 0)) return -1;
    Thread::Wait(record);
    // Read before the release, which may free the record.
    int result = record->result;
    Thread::Release(record);
    return result;
}

int TryLockOnAnotherThread(MutexProbe* probe) { return RunOnAThread(TryLock, probe); }

// Two locks need two unlocks: after the first unlock the mutex is still held once and the other
// thread is still kept out.
TEST(ThreadTest, MutexIsRecursiveAndExcludesOtherThreads)
{
    MutexProbe probe;
    Mutex::Init(&probe.mutex);
    Mutex::Lock(&probe.mutex);
    Mutex::Lock(&probe.mutex);
    EXPECT_EQ(0, TryLockOnAnotherThread(&probe));
    Mutex::Unlock(&probe.mutex);
    EXPECT_EQ(0, TryLockOnAnotherThread(&probe));
    Mutex::Unlock(&probe.mutex);
    EXPECT_EQ(1, TryLockOnAnotherThread(&probe));
    Mutex::Destroy(&probe.mutex);
}

// The first counter is a plain integer guarded by the mutex; the second is changed without it,
// through the Atomic calls alone.
struct Counters {
    Mutex mutex;
    int64_t locked = 0;
    int32_t atomic = 0;
};

const int kCountThreads = 6;
const int kCountsPerThread = 20000;

int CountMany(void* argument)
{
    Counters* counters = static_cast<Counters*>(argument);
    for (int i = 0; i < kCountsPerThread; ++i) {
        Mutex::Lock(&counters->mutex);
        ++counters->locked;
        Mutex::Unlock(&counters->mutex);
        Atomic::Increment(&counters->atomic);
        // Two increments and one decrement add one per round, so both counters must end at 6 *
        // 20000 = 120000, with the decrements racing against the increments.
        Atomic::Increment(&counters->atomic);
        Atomic::Decrement(&counters->atomic);
    }
    return 0;
}

TEST(ThreadTest, MutexAndAtomicsCountExactlyAcrossThreads)
{
    Counters counters;
    Mutex::Init(&counters.mutex);
    std::vector<Thread::Record*> records;
    for (int t = 0; t < kCountThreads; ++t) {
        Thread::Record* record = nullptr;
        ASSERT_TRUE(Thread::Create(CountMany, &counters, &record, "count", 0, 0));
        records.push_back(record);
    }
    for (Thread::Record* record : records) {
        EXPECT_TRUE(Thread::Wait(record));
        Thread::Release(record);
    }
    EXPECT_EQ(kCountThreads * kCountsPerThread, counters.locked);
    EXPECT_EQ(kCountThreads * kCountsPerThread, counters.atomic);
    int32_t value = 5;
    EXPECT_EQ(6, Atomic::Increment(&value));
    EXPECT_EQ(5, Atomic::Decrement(&value));
    Mutex::Destroy(&counters.mutex);
}

struct OnceRun {
    CallOnceBlock block;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> returnedEarly{0};
};

void SlowInitialise(void* argument)
{
    OnceRun* once = static_cast<OnceRun*>(argument);
    ++once->runs;
    // Keeps the initialiser busy long enough for the other callers to arrive while it is still
    // running.
    System::Sleep(30);
    once->finished = true;
}

int CallTheOnce(void* argument)
{
    OnceRun* once = static_cast<OnceRun*>(argument);
    CallOnce(&once->block, SlowInitialise, once);
    // Any caller let through before the initialiser's last step is counted here.
    if (!once->finished) ++once->returnedEarly;
    return 0;
}

TEST(ThreadTest, CallOnceRunsOnceAndHoldsBackTheOthers)
{
    OnceRun once;
    std::vector<Thread::Record*> records;
    for (int t = 0; t < 6; ++t) {
        Thread::Record* record = nullptr;
        // Created suspended and released together below, so that the calls really collide.
        ASSERT_TRUE(Thread::Create(CallTheOnce, &once, &record, "once", Thread::kStartSuspended, 0));
        records.push_back(record);
    }
    for (Thread::Record* record : records) record->state = Thread::kRunning;
    for (Thread::Record* record : records) {
        EXPECT_TRUE(Thread::Wait(record));
        Thread::Release(record);
    }
    // One more call after all is done must neither run the initialiser again nor block.
    CallTheOnce(&once);
    EXPECT_EQ(1, once.runs.load());
    EXPECT_EQ(0, once.returnedEarly.load());
}

// These counters live as long as the program, so the test compares differences and not totals.
std::atomic<int> gFactoryCalls{0};
std::atomic<int> gDestroyed{0};

void* MakeValue(void* argument)
{
    ++gFactoryCalls;
    return new int(*static_cast<int*>(argument));
}

void DestroyValue(void* value)
{
    ++gDestroyed;
    delete static_cast<int*>(value);
}

ThreadLocalStorage::Key gTestKey;

int ReadThreadValueTwice(void* argument)
{
    int* first = static_cast<int*>(ThreadLocalStorage::GetValue(&gTestKey, MakeValue, argument, DestroyValue));
    int* second = static_cast<int*>(ThreadLocalStorage::GetValue(&gTestKey, MakeValue, argument, DestroyValue));
    // The second read must give the same pointer without a new value being made; anything else is
    // reported as -1.
    return first && first == second ? *first : -1;
}

// Passing the address of a parameter works because the thread is waited for before this returns.
int ReadValueOnAThread(int input) { return RunOnAThread(ReadThreadValueTwice, &input); }

TEST(ThreadTest, ThreadLocalValueIsMadeOncePerThread)
{
    int callsBefore = gFactoryCalls;
    int destroyedBefore = gDestroyed;
    EXPECT_EQ(20, ReadValueOnAThread(20));
    EXPECT_EQ(callsBefore + 1, gFactoryCalls.load());
    // The value went with its thread.
    EXPECT_EQ(destroyedBefore + 1, gDestroyed.load());
    EXPECT_EQ(30, ReadValueOnAThread(30));
    EXPECT_EQ(callsBefore + 2, gFactoryCalls.load());
    EXPECT_EQ(destroyedBefore + 2, gDestroyed.load());

    // This thread keeps its own value, made once.
    int mine = 10;
    ReadThreadValueTwice(&mine);
    // Counted after this thread's first read, so the check holds whether or not that read had to
    // make the value.
    int callsNow = gFactoryCalls;
    EXPECT_EQ(10, ReadThreadValueTwice(&mine));
    EXPECT_EQ(callsNow, gFactoryCalls.load());
    EXPECT_EQ(destroyedBefore + 2, gDestroyed.load());
}

TEST(ThreadTest, EventSignalsDoNotAddUp)
{
    REvent event;
    ASSERT_TRUE(REvent::Create(&event));
    REvent::Signal(&event);
    REvent::Signal(&event);
    REvent::Signal(&event);
    // A time-out of 0 only polls. Three signals leave one to take, so the second poll finds
    // nothing.
    EXPECT_EQ(&event, REvent::TimedWait(0, &event));
    EXPECT_EQ(nullptr, REvent::TimedWait(0, &event));
    REvent::Destroy(&event);
}

TEST(ThreadTest, EventCreationTriesAFewTimesThenGivesUp)
{
    REvent event;
    // Refused for good: Create gives up after a few tries rather than trying for ever.
    gClockRefusals = 1000;
    gClockCalls = 0;
    EXPECT_FALSE(REvent::Create(&event));
    // More than one call shows that it tried again; fewer than 1000 shows that it stopped before
    // the refusals ran out.
    EXPECT_GT(gClockCalls.load(), 1);
    EXPECT_LT(gClockCalls.load(), 1000);

    // Refused for a moment: a later try makes a working event.
    gClockRefusals = 2;
    gClockCalls = 0;
    ASSERT_TRUE(REvent::Create(&event));
    // Two refused calls and the one that went through.
    EXPECT_EQ(3, gClockCalls.load());
    gClockRefusals = 0;
    REvent::Signal(&event);
    EXPECT_EQ(&event, REvent::TimedWait(0, &event));
    REvent::Destroy(&event);
}

TEST(ThreadTest, TimedWaitTimesOut)
{
    REvent event;
    ASSERT_TRUE(REvent::Create(&event));
    uint64_t start = Time::GetNanoseconds();
    EXPECT_EQ(nullptr, REvent::TimedWait(1000, &event));
    uint64_t waited = Time::GetNanoseconds() - start;
    // The lower bound is the full second asked for; the upper one leaves two more for a busy
    // machine.
    EXPECT_GE(waited, 1000000000u);
    EXPECT_LT(waited, 3000000000u);
    REvent::Destroy(&event);
}

int SignalAfterAPause(void* argument)
{
    System::Sleep(50);
    REvent::Signal(static_cast<REvent*>(argument));
    return 0;
}

TEST(ThreadTest, TimedWaitWakesWhenAnotherThreadSignals)
{
    REvent event;
    ASSERT_TRUE(REvent::Create(&event));
    Thread::Record* record = nullptr;
    uint64_t start = Time::GetNanoseconds();
    ASSERT_TRUE(Thread::Create(SignalAfterAPause, &event, &record, "signal", 0, 0));
    EXPECT_EQ(&event, REvent::TimedWait(10000, &event));
    // Half of the time-out, so the wait must have been ended by the signal and not by running out.
    EXPECT_LT(Time::GetNanoseconds() - start, 5000000000u);
    // The wait took the signal.
    EXPECT_EQ(nullptr, REvent::TimedWait(0, &event));
    Thread::Wait(record);
    Thread::Release(record);
    REvent::Destroy(&event);
}

// A worker handing jobs back and forth over two events, as the archive library's workers do.
struct PingPong {
    REvent start;
    REvent done;
    int rounds = 0;  // handed over by the events, never touched by both at once
    bool stop = false;
};

int PingPongWorker(void* argument)
{
    PingPong* game = static_cast<PingPong*>(argument);
    for (;;) {
        REvent::Wait(&game->start);
        // The stop flag is looked at before counting, so the last signal ends the worker without
        // adding a round.
        if (game->stop) return game->rounds;
        ++game->rounds;
        REvent::Signal(&game->done);
    }
}

TEST(ThreadTest, EventsHandWorkBetweenThreads)
{
    PingPong game;
    ASSERT_TRUE(REvent::Create(&game.start));
    ASSERT_TRUE(REvent::Create(&game.done));
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(PingPongWorker, &game, &record, "worker", 0, 0));
    for (int round = 1; round <= 2000; ++round) {
        REvent::Signal(&game.start);
        // Only after this wait may the test read the round count, since the worker has then
        // finished with it until the next start.
        REvent::Wait(&game.done);
        ASSERT_EQ(round, game.rounds);
    }
    // Set before the signal, so the worker finds it when it wakes.
    game.stop = true;
    REvent::Signal(&game.start);
    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_EQ(2000, record->result);
    Thread::Release(record);
    REvent::Destroy(&game.done);
    REvent::Destroy(&game.start);
}

}  // namespace
}  // namespace Tarnwick
