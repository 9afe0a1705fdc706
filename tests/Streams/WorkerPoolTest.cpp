// The worker pool: idle workers reused last-in first-out, new threads only when the idle list runs
// short, one job at a time per worker, and every thread ended with the pool.
#include "Source/Packages/Kegfile/WorkerPool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <vector>

namespace {

// Threads of this process now.
int ThreadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// A joined thread can stay listed for a moment while the system reaps it: the count once it has
// come to expected, or as it is after a second.
int ThreadCountReaching(int expected)
{
    for (int i = 0; i < 1000 && ThreadCount() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ThreadCount();
}

// The count once it has stayed the same for a while.
int SettledThreadCount()
{
    int count = ThreadCount();
    for (int same = 0; same < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int now = ThreadCount();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

void AddOne(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }

TEST(WorkerPool, StartsThreadsOnDemandAndReusesTheLastGivenBack)
{
    // A runtime may start a helper thread of its own along with the process's first thread (the
    // thread sanitizer does): let it, before the threads are counted.
    std::thread([] {}).join();
    const int before = SettledThreadCount();
    {
        WorkerPool pool;
        EXPECT_EQ(ThreadCountReaching(before), before);  // nothing is started up front

        WorkerThread* first[3] = {};
        pool.Acquire(3, first);
        EXPECT_EQ(ThreadCountReaching(before + 3), before + 3);
        EXPECT_NE(first[0], first[1]);
        EXPECT_NE(first[1], first[2]);
        EXPECT_NE(first[0], first[2]);
        pool.Release(3, first);

        WorkerThread* second[2] = {};
        pool.Acquire(2, second);
        EXPECT_EQ(second[0], first[2]);
        EXPECT_EQ(second[1], first[1]);
        EXPECT_EQ(ThreadCountReaching(before + 3), before + 3);

        // The idle list runs short: one idle worker, then new ones.
        WorkerThread* third[3] = {};
        pool.Acquire(3, third);
        EXPECT_EQ(third[0], first[0]);
        EXPECT_EQ(ThreadCountReaching(before + 5), before + 5);

        pool.Acquire(0, nullptr);
        pool.Release(0, nullptr);
        pool.Release(2, second);
        pool.Release(3, third);
        EXPECT_EQ(ThreadCountReaching(before + 5), before + 5);  // the pool never shrinks
    }
    // Destroying the pool ends every worker's thread.
    EXPECT_EQ(ThreadCountReaching(before), before);
}

TEST(WorkerPool, AWorkerTakesOneJobAtATime)
{
    WorkerPool pool;
    WorkerThread* worker = nullptr;
    pool.Acquire(1, &worker);

    std::atomic<bool> go{false};
    std::atomic<int> blockedRuns{0}, otherRuns{0};
    struct Blocked {
        std::atomic<bool>* go;
        std::atomic<int>* runs;
    } blocked = {&go, &blockedRuns};
    auto waitForGo = [](void* argument) {
        Blocked* b = static_cast<Blocked*>(argument);
        while (!b->go->load()) std::this_thread::yield();
        b->runs->fetch_add(1);
    };
    ASSERT_TRUE(worker->Post(waitForGo, &blocked));
    EXPECT_FALSE(worker->Post(AddOne, &otherRuns));  // the first job is still pending
    go = true;
    worker->Wait();
    EXPECT_EQ(blockedRuns.load(), 1);
    EXPECT_EQ(otherRuns.load(), 0);  // the refused job never runs

    // Once done, the worker takes the next job.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(worker->Post(AddOne, &otherRuns));
        worker->Wait();
    }
    EXPECT_EQ(otherRuns.load(), 100);
    pool.Release(1, &worker);
}

// Several callers at once, each taking the most workers a call may have, posting to all of them,
// doing a share itself and waiting: every share runs exactly once.
TEST(WorkerPool, ConcurrentCallersEachGetWorkersOfTheirOwn)
{
    WorkerPool pool;
    const int callers = 6, rounds = 50;
    const uint32_t workers = WorkerPool::kMaxWorkersPerCall;
    std::vector<std::atomic<int>> shares(callers * rounds * (workers + 1));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                WorkerThread* taken[WorkerPool::kMaxWorkersPerCall] = {};
                pool.Acquire(workers, taken);
                std::atomic<int>* base = &shares[(size_t(c) * rounds + r) * (workers + 1)];
                for (uint32_t w = 0; w < workers; ++w) taken[w]->Post(AddOne, base + w);
                AddOne(base + workers);
                for (uint32_t w = 0; w < workers; ++w) taken[w]->Wait();
                pool.Release(workers, taken);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < shares.size(); ++i) ASSERT_EQ(shares[i].load(), 1) << "share " << i;
}

}  // namespace

namespace {

// The child of a fork has none of the parent's worker threads: a pool the parent used hands the
// child workers of its own, and their jobs finish (the tests run the application in such children).
TEST(WorkerPool, AForkedChildGetsWorkersOfItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in the child of a process with threads";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in the child of a process with threads";
#endif
#endif
    WorkerPool pool;
    WorkerThread* worker = nullptr;
    pool.Acquire(1, &worker);
    // The parent's worker has done a job and waits idle for the next when the fork comes.
    std::atomic<int> done{0};
    ASSERT_TRUE(worker->Post(AddOne, &done));
    worker->Wait();
    pool.Release(1, &worker);
    ASSERT_EQ(done.load(), 1);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a worker whose thread stayed in the parent would wait for ever
        std::atomic<int> count{0};
        WorkerThread* taken = nullptr;
        pool.Acquire(1, &taken);
        const bool posted = taken->Post(AddOne, &count);
        if (posted) taken->Wait();
        pool.Release(1, &taken);
        _exit(count.load() == 1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child's job never finished";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
