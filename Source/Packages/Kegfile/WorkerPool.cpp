// Worker threads that wait on an event for one job at a time, and the pool that keeps them.
#include "Source/Packages/Kegfile/WorkerPool.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/Thread/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

using namespace Tarnwick;

namespace {

// A worker's state. The job and its argument are written by the one caller that holds the worker
// before the start event is signalled, and cleared by the worker before it signals done; a null job
// with the start event signalled tells the thread to end.
struct Worker : WorkerThread {
    Thread::Record* thread = nullptr;
    REvent start;
    REvent done;
    std::atomic<WorkerJob> job{nullptr};
    void* argument = nullptr;
    bool hasEvents = false;

    static Worker* Of(WorkerThread* worker) { return static_cast<Worker*>(worker); }
};

}  // namespace

int WorkerThread::Main(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    for (;;) {
        REvent::Wait(&worker->start);
        WorkerJob job = worker->job.load(std::memory_order_acquire);
        if (job == nullptr) return 0;
        job(worker->argument);
        worker->argument = nullptr;
        worker->job.store(nullptr, std::memory_order_release);
        REvent::Signal(&worker->done);
    }
}

WorkerThread* WorkerThread::Start()
{
    Worker* worker = new (Memory::Allocate(sizeof(Worker), 0, __FILE__, __LINE__, "WorkerThread")) Worker;
    if (REvent::Create(&worker->start)) {
        if (REvent::Create(&worker->done)) {
            worker->hasEvents = true;
        } else {
            REvent::Destroy(&worker->start);
        }
    }
    if (!worker->hasEvents || !Thread::Create(Main, worker, &worker->thread, "", 0, 0)) {
        // Without a thread the worker still does its jobs, on the caller's thread: the work gets
        // done, only not in parallel.
        worker->thread = nullptr;
        Debug::Print("WorkerPool: cannot start a worker thread; its jobs run on the calling thread\n");
    }
    return worker;
}

void WorkerThread::Stop()
{
    Worker* worker = Worker::Of(this);
    if (worker->thread != nullptr) {
        worker->job.store(nullptr, std::memory_order_release);
        REvent::Signal(&worker->start);
        Thread::Wait(worker->thread);
        Thread::Release(worker->thread);
    }
    if (worker->hasEvents) {
        REvent::Destroy(&worker->done);
        REvent::Destroy(&worker->start);
    }
    worker->~Worker();
    Memory::Free(worker, 0, __FILE__, __LINE__, "WorkerThread");
}

bool WorkerThread::Post(WorkerJob job, void* argument)
{
    Worker* worker = Worker::Of(this);
    if (worker->job.load(std::memory_order_acquire) != nullptr) return false;
    if (worker->thread == nullptr) {
        job(argument);
        return true;
    }
    worker->argument = argument;
    worker->job.store(job, std::memory_order_release);
    REvent::Signal(&worker->start);
    return true;
}

void WorkerThread::Wait()
{
    Worker* worker = Worker::Of(this);
    if (worker->thread != nullptr) REvent::Wait(&worker->done);
}

struct WorkerPool::State {
    Mutex mutex;
    std::vector<Worker*> idle;
};

namespace {

// Every pool that lives. A child of fork has none of its parent's threads: its pools must not hand
// out workers whose threads stayed behind, so the child forgets them (their records are left).
std::mutex gPoolsLock;
std::vector<WorkerPool::State*>* gPools = nullptr;

void ForgetWorkersAfterFork()
{
    if (gPools == nullptr) return;
    for (WorkerPool::State* state : *gPools) {
        Mutex::Init(&state->mutex);
        state->idle.clear();
    }
}

}  // namespace

WorkerPool::WorkerPool() : state_(new (Memory::Allocate(sizeof(State), 0, __FILE__, __LINE__, "WorkerPool")) State)
{
    Mutex::Init(&state_->mutex);
    std::lock_guard<std::mutex> hold(gPoolsLock);
    if (gPools == nullptr) {
        gPools = new std::vector<State*>();
        pthread_atfork(nullptr, nullptr, ForgetWorkersAfterFork);
    }
    gPools->push_back(state_);
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> hold(gPoolsLock);
        gPools->erase(std::remove(gPools->begin(), gPools->end(), state_), gPools->end());
    }
    for (Worker* worker : state_->idle) worker->Stop();
    Mutex::Destroy(&state_->mutex);
    state_->~State();
    Memory::Free(state_, 0, __FILE__, __LINE__, "WorkerPool");
}

void WorkerPool::Acquire(uint32_t count, WorkerThread** workers)
{
    if (count == 0) return;
    Mutex::Lock(&state_->mutex);
    for (uint32_t i = 0; i < count; ++i) {
        if (!state_->idle.empty()) {
            workers[i] = state_->idle.back();
            state_->idle.pop_back();
        } else {
            workers[i] = WorkerThread::Start();
        }
    }
    Mutex::Unlock(&state_->mutex);
}

void WorkerPool::Release(uint32_t count, WorkerThread* const* workers)
{
    if (count == 0) return;
    Mutex::Lock(&state_->mutex);
    for (uint32_t i = 0; i < count; ++i) state_->idle.push_back(Worker::Of(workers[i]));
    Mutex::Unlock(&state_->mutex);
}
