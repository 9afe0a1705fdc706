#include "Platform/MainThread.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "Source/System/Debug/Debug.h"
#include "Source/System/Transport/Transport.h"

namespace Platform {
namespace MainThread {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    Task task;
    bool* done;             // the waiting poster's flag, or null
    const void* key;        // PostLatest's key, or null
    Clock::time_point due;  // not run before, unless an entry behind it runs
};

// One descriptor for a loop of another kind to watch: readable when the wake-up counter or the timer
// of a held-back task is.
int WatchBoth(int wake, int timer)
{
    const int watched = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {wake, timer}) {
        struct epoll_event event = {};
        event.events = EPOLLIN;
        if (watched >= 0 && fd >= 0) (void)epoll_ctl(watched, EPOLL_CTL_ADD, fd, &event);
    }
    return watched;
}

struct Queue {
    std::mutex lock;
    std::condition_variable posted;    // a task was queued, or a stop was asked
    std::condition_variable finished;  // a task some poster waits for has returned
    std::deque<Entry> entries;
    bool stopRequested = false;
    // When the last task of each PostLatest key began.
    std::vector<std::pair<const void*, Clock::time_point>> lastStarts;
    // Counts up with every post and stop, for a loop that watches it (WakeDescriptor).
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Expires when a held-back task falls due.
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int watched = WatchBoth(wake, timer);
};

void Wake(Queue& queue)
{
    const uint64_t one = 1;
    if (queue.wake >= 0) {
        (void)!write(queue.wake, &one, sizeof one);
    }
}

// Whether the main thread has a task to run now: a due one, which lets every task before it run too.
bool AnyDue(const Queue& queue, Clock::time_point now)
{
    for (const Entry& entry : queue.entries) {
        if (entry.due <= now) return true;
    }
    return false;
}

Clock::time_point EarliestDue(const Queue& queue)
{
    Clock::time_point earliest = Clock::time_point::max();
    for (const Entry& entry : queue.entries) {
        if (entry.due < earliest) earliest = entry.due;
    }
    return earliest;
}

// Sets the timer to the earliest held-back task, so that a loop watching the descriptor serves it
// when it falls due, or stops it when nothing is queued. The steady clock is the monotonic one.
void ArmTimer(Queue& queue)
{
    if (queue.timer < 0) return;
    struct itimerspec when = {};
    if (queue.entries.empty()) {
        (void)timerfd_settime(queue.timer, 0, &when, nullptr);
        return;
    }
    const Clock::time_point earliest = EarliestDue(queue);
    // A task already due was counted on the wake-up counter when it was queued.
    if (earliest <= Clock::now()) return;
    const auto due = earliest.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(due);
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(due - seconds).count());
    (void)timerfd_settime(queue.timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Never destroyed: a detached thread may still post while the process exits.
Queue& TheQueue()
{
    static Queue* queue = new Queue;
    return *queue;
}

void RunEntry(Queue& queue, std::unique_lock<std::mutex>& held, Entry entry)
{
    if (entry.key != nullptr) {
        bool known = false;
        for (auto& last : queue.lastStarts) {
            if (last.first == entry.key) {
                last.second = Clock::now();
                known = true;
            }
        }
        if (!known) queue.lastStarts.emplace_back(entry.key, Clock::now());
    }
    held.unlock();
    entry.task();
    held.lock();
    if (entry.done != nullptr) {
        *entry.done = true;
        queue.finished.notify_all();
    }
}

}  // namespace

namespace {

// The static initialisation runs on the process's first thread; a child made by fork has the thread
// that forked as its first. Kept so that asking costs no call to the system, which a post from another
// thread makes every time.
pthread_t gFirstThread = pthread_self();

void NoteForkedChild() { gFirstThread = pthread_self(); }

[[maybe_unused]] const int gForkNoted = pthread_atfork(nullptr, nullptr, &NoteForkedChild);

}  // namespace

bool IsCurrent() { return pthread_equal(pthread_self(), gFirstThread) != 0; }

void Post(Task task, bool wait)
{
    if (IsCurrent()) {
        task();
        return;
    }
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> held(queue.lock);
    bool done = false;
    queue.entries.push_back(Entry{std::move(task), wait ? &done : nullptr, nullptr, Clock::time_point::min()});
    // Woken after the lock is let go, so that the main thread does not wake only to wait for it.
    held.unlock();
    queue.posted.notify_all();
    Wake(queue);
    if (wait) {
        held.lock();
        queue.finished.wait(held, [&done] { return done; });
    }
}

void PostLatest(const void* key, Task task, int intervalMilliseconds)
{
    if (IsCurrent()) {
        task();
        return;
    }
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> held(queue.lock);
    for (const Entry& entry : queue.entries) {
        if (entry.key == key) return;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point due = now;
    for (const auto& last : queue.lastStarts) {
        if (last.first == key) due = std::max(now, last.second + std::chrono::milliseconds(intervalMilliseconds));
    }
    queue.entries.push_back(Entry{std::move(task), nullptr, key, due});
    // Run waits for the earliest due task, so it is told of a held-back one as well.
    queue.posted.notify_all();
    if (due <= now) {
        Wake(queue);
    } else {
        ArmTimer(queue);
    }
}

void Defer(Task task)
{
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> held(queue.lock);
    queue.entries.push_back(Entry{std::move(task), nullptr, nullptr, Clock::time_point::min()});
    queue.posted.notify_all();
    Wake(queue);
}

// Asynchronous HTTP requests run their callbacks on the main thread, through this queue.
[[maybe_unused]] const bool gTransportDelivers = (Tarnwick::File::Transport::SetMainThreadPoster(&Defer), true);

void Run()
{
    TARNWICK_ASSERT(IsCurrent());
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> held(queue.lock);
    for (;;) {
        if (queue.stopRequested) {
            break;
        }
        if (AnyDue(queue, Clock::now())) {
            Entry entry = std::move(queue.entries.front());
            queue.entries.pop_front();
            RunEntry(queue, held, std::move(entry));
        } else if (queue.entries.empty()) {
            queue.posted.wait(held);
        } else {
            queue.posted.wait_until(held, EarliestDue(queue));
        }
    }
    queue.stopRequested = false;
}

void Stop()
{
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> held(queue.lock);
    queue.stopRequested = true;
    queue.posted.notify_all();
    Wake(queue);
}

int RunPending(int timeoutMilliseconds)
{
    TARNWICK_ASSERT(IsCurrent());
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> held(queue.lock);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds);
    for (Clock::time_point now = Clock::now(); !AnyDue(queue, now) && now < deadline; now = Clock::now()) {
        queue.posted.wait_until(held, std::min(deadline, EarliestDue(queue)));
    }
    int count = 0;
    while (AnyDue(queue, Clock::now())) {
        Entry entry = std::move(queue.entries.front());
        queue.entries.pop_front();
        RunEntry(queue, held, std::move(entry));
        ++count;
    }
    return count;
}

int WakeDescriptor() { return TheQueue().watched; }

bool ServeQueue()
{
    Queue& queue = TheQueue();
    uint64_t count = 0;
    if (queue.wake >= 0) {
        (void)!read(queue.wake, &count, sizeof count);
    }
    if (queue.timer >= 0) {
        (void)!read(queue.timer, &count, sizeof count);
    }
    RunPending(0);
    std::lock_guard<std::mutex> held(queue.lock);
    // What is left is held back: the descriptor turns readable again when it falls due.
    ArmTimer(queue);
    const bool stop = queue.stopRequested;
    queue.stopRequested = false;
    return stop;
}

}  // namespace MainThread
}  // namespace Platform
