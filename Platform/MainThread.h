// The main thread and its task queue.
//
// Interface objects belong to the main thread. Other threads hand it work by posting a task: the
// poster either waits until the main thread has run it or goes on at once. A task posted from the
// main thread itself runs at once, inside the post; Defer queues even there. The main thread runs
// the queue with Run (the application's loop) or, inside a modal wait, with RunPending.
#pragma once

#include <functional>

namespace Platform {
namespace MainThread {

typedef std::function<void()> Task;

// True on the main thread: the process's first thread.
bool IsCurrent();

// Runs the task on the main thread. On the main thread it runs at once. From another thread it is
// queued behind the tasks posted before it; with wait set the caller is blocked until the task has
// returned, otherwise Post returns before the task runs.
void Post(Task task, bool wait);

// For a task that shows the latest state of something (a status text): queues it without waiting
// unless a task of the same key is still queued, which then stands for both, since it reads the state
// when it runs. It runs no sooner than intervalMilliseconds after the last task of the key began,
// unless a task queued behind it runs first, which runs it first: every task still runs in the order
// of the posts. Posting at a high rate thus wakes the main thread about once an interval. On the main
// thread it runs at once.
void PostLatest(const void* key, Task task, int intervalMilliseconds);

// The main loop: runs queued tasks in the order they were posted until Stop. Main thread only.
void Run();

// Queues the task for the main loop even when called on the main thread, so that it runs after the
// caller has returned to the loop (a sheet that answers through a callback answers this way).
// Callable from any thread; never waits.
void Defer(Task task);

// Makes Run return once the task it is running (if any) has returned; tasks still queued stay for
// the next Run or RunPending. A Stop made while Run is not running makes the next Run return at once.
// Callable from any thread.
void Stop();

// For modal waits on the main thread: waits up to timeoutMilliseconds for a task, then runs every
// queued task, tasks they post included (a task PostLatest holds back runs once it is due, or with
// a task behind it). Returns the number of tasks run. Main thread only.
int RunPending(int timeoutMilliseconds);

// For a loop of another kind (a toolkit's) that serves the queue: a descriptor that turns readable
// whenever a task is queued or a stop is asked, and when a task held back by PostLatest falls due,
// to be watched by that loop. Any thread.
int WakeDescriptor();

// What that loop runs when the descriptor is readable: takes the wake-up, runs every queued task
// (tasks they post included), and answers whether a stop was asked, which it clears as Run does when
// it returns. Main thread only.
bool ServeQueue();

}  // namespace MainThread
}  // namespace Platform
