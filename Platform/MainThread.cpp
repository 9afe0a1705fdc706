#include "Platform/MainThread.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
};

// Never destroyed: a detached thread may still post while the process exits.
Queue& TheQueue() {
    static Queue* queue = new Queue;
    return *queue;
}

void RunEntry(Queue& queue, std::unique_lock<std::mutex>& held, Entry entry) {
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

void Post(Task task, bool wait) {
    if (IsCurrent()) {
        task();
        return;
    }
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> held(queue.lock);
    bool done = false;
    queue.entries.push_back(Entry{std::move(task), wait ? &done : nullptr});
    queue.posted.notify_all();
    if (wait) {
        queue.finished.wait(held, [&done] { return done; });
    }
}

void Defer(Task task) {
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> held(queue.lock);
    queue.entries.push_back(Entry{std::move(task), nullptr});
    queue.posted.notify_all();
}

// Asynchronous HTTP requests run their callbacks on the main thread, through this queue.
[[maybe_unused]] const bool gTransportDelivers = (Tarnwick::File::Transport::SetMainThreadPoster(&Defer), true);

void Run() {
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

void Stop() {
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> held(queue.lock);
    queue.stopRequested = true;
    queue.posted.notify_all();
}

int RunPending(int timeoutMilliseconds) {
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

}  // namespace MainThread
}  // namespace Platform
