#include "Platform/MainThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "Source/System/Debug/Debug.h"
#include "Source/System/Transport/Transport.h"

namespace Platform {
namespace MainThread {

namespace {

struct Entry {
    Task task;
    bool* done;  // the waiting poster's flag, or null
};

struct Queue {
    std::mutex lock;
    std::condition_variable posted;    // a task was queued, or a stop was asked
    std::condition_variable finished;  // a task some poster waits for has returned
    std::deque<Entry> entries;
    bool stopRequested = false;
    // Counts up with every post and stop, for a loop that watches it (WakeDescriptor).
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

void Wake(Queue& queue)
{
    const uint64_t one = 1;
    if (queue.wake >= 0) {
        (void)!write(queue.wake, &one, sizeof one);
    }
}

// Never destroyed: a detached thread may still post while the process exits.
Queue& TheQueue()
{
    static Queue* queue = new Queue;
    return *queue;
}

void RunEntry(Queue& queue, std::unique_lock<std::mutex>& held, Entry entry)
{
    held.unlock();
    entry.task();
    held.lock();
    if (entry.done != nullptr) {
        *entry.done = true;
        queue.finished.notify_all();
    }
}

}  // namespace

bool IsCurrent() { return gettid() == getpid(); }

void Post(Task task, bool wait)
{
    if (IsCurrent()) {
        task();
        return;
    }
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> held(queue.lock);
    bool done = false;
    queue.entries.push_back(Entry{std::move(task), wait ? &done : nullptr});
    queue.posted.notify_all();
    Wake(queue);
    if (wait) {
        queue.finished.wait(held, [&done] { return done; });
    }
}

void Defer(Task task)
{
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> held(queue.lock);
    queue.entries.push_back(Entry{std::move(task), nullptr});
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
        queue.posted.wait(held, [&queue] { return queue.stopRequested || !queue.entries.empty(); });
        if (queue.stopRequested) {
            break;
        }
        Entry entry = std::move(queue.entries.front());
        queue.entries.pop_front();
        RunEntry(queue, held, std::move(entry));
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
    queue.posted.wait_for(held, std::chrono::milliseconds(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds),
                          [&queue] { return !queue.entries.empty(); });
    int count = 0;
    while (!queue.entries.empty()) {
        Entry entry = std::move(queue.entries.front());
        queue.entries.pop_front();
        RunEntry(queue, held, std::move(entry));
        ++count;
    }
    return count;
}

int WakeDescriptor() { return TheQueue().wake; }

bool ServeQueue()
{
    Queue& queue = TheQueue();
    uint64_t count = 0;
    if (queue.wake >= 0) {
        (void)!read(queue.wake, &count, sizeof count);
    }
    RunPending(0);
    std::lock_guard<std::mutex> held(queue.lock);
    const bool stop = queue.stopRequested;
    queue.stopRequested = false;
    return stop;
}

}  // namespace MainThread
}  // namespace Platform
