// The archive library's pool of worker threads.
//
// Callers split CPU work (expanding, checking and compressing sectors, digesting written data)
// into shares: they take idle workers for the length of one call, post one job to each, do one
// share themselves, wait for every worker they posted to and give the workers back. A call
// takes at most 7 workers besides itself. The pool grows on demand and never shrinks; its
// threads live until the pool is destroyed. The child of a fork starts with no workers (the
// parent's threads are not in it) and makes its own.
#pragma once

#include <cstdint>

typedef void (*WorkerJob)(void* argument);

// One worker. Only the pool makes and ends workers; a taken worker belongs to its caller alone.
class WorkerThread {
public:
    // Hands the job to the worker, which runs job(argument) on its own thread. False, leaving
    // the pending job as it was, when a job is already pending. Must be followed by Wait before
    // the worker is posted to again or given back.
    bool Post(WorkerJob job, void* argument);
    // Waits until the posted job has finished.
    void Wait();

protected:
    WorkerThread() = default;
    ~WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

private:
    friend class WorkerPool;
    // Makes a worker and starts its thread; Stop ends the thread and frees the worker.
    static WorkerThread* Start();
    void Stop();
    // The thread's body: runs each posted job until a null job comes.
    static int Main(void* worker);
};

class WorkerPool {
public:
    // A call splits its work into at most 8 shares: its own and one for each of 7 workers.
    static const uint32_t kMaxWorkersPerCall = 7;

    WorkerPool();
    // Stops every idle worker and waits for its thread to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Fills workers[0..count) with idle workers, the most recently given back first, and starts
    // new ones for the rest. Nothing happens for a count of 0.
    void Acquire(uint32_t count, WorkerThread** workers);
    // Gives the workers back to the idle list, in array order. None may have a job running.
    void Release(uint32_t count, WorkerThread* const* workers);

    struct State;

private:
    State* state_;
};
