/*
 * Checks the queue of tasks for the main thread: where a task runs, when a post returns, in which
 * order tasks run and what wakes a sleeping loop. Workers hand in lambdas through Post or
 * PostLatest, and the test body, which is the main thread, runs them with Run, RunPending,
 * ServeQueue or PumpMainThreadUntil. The queue and the stop request are shared by all tests here,
 * so a test has to use up what it queued. A worker in a waiting post can be joined only after its
 * task has been run.
 */
#include "Platform/MainThread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DetachedThread.h"
#include "Source/System/Thread/Thread.h"
#include "fixtures/MainLoop.h"

namespace {

using Platform::MainThread::IsCurrent;
using Platform::MainThread::Post;

using Platform::MainThread::RunPending;
using Platform::MainThread::Stop;

TEST(MainThread, TheTestBodyRunsOnTheMainThreadAndWorkersDoNot)
{
    EXPECT_TRUE(IsCurrent());
    // Starts as true, so the check fails if the worker never wrote its answer.
    bool workerIsMain = true;
    std::thread worker([&] { workerIsMain = IsCurrent(); });
    worker.join();
    EXPECT_FALSE(workerIsMain);
}

TEST(MainThread, APostFromTheMainThreadRunsAtOnceWhetherOrNotItWaits)
{
    // A waiting post that queued its task here would block the very thread that has to run it, so
    // the task runs inside the call. The RunPending after the loop shows that nothing was queued
    // besides.
    for (bool wait : {true, false}) {
        int ran = 0;
        Post([&] { ++ran; }, wait);
        EXPECT_EQ(ran, 1) << "wait " << wait;
    }
    EXPECT_EQ(RunPending(0), 0);
}

// Unlike Post, Defer queues even when called on the main thread, so 1 is pushed first although its
// line comes second. RunPending returns the number of tasks it ran.
TEST(MainThread, ADeferredTaskRunsOnlyWhenTheMainThreadReturnsToItsLoop)
{
    std::vector<int> order;
    Platform::MainThread::Defer([&] { order.push_back(2); });
    order.push_back(1);
    EXPECT_EQ(RunPending(0), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainThread, AWaitingPostReturnsOnlyAfterTheMainThreadRanTheTask)
{
    std::atomic<bool> taskOnMain{false};
    std::atomic<bool> postReturned{false};
    int valueSeenAfterPost = 0;
    int value = 0;
    std::thread worker([&] {
        Post(
            [&] {
                taskOnMain = IsCurrent();
                // The poster is still blocked while the task runs.
                EXPECT_FALSE(postReturned.load());
                // A plain int is enough: the waiting post orders this write before the worker's
                // read.
                value = 42;
            },
            true);
        postReturned = true;
        valueSeenAfterPost = value;
        // Without this, Run below would go on waiting for tasks and the test would not end.
        Stop();
    });
    Platform::MainThread::Run();
    worker.join();
    EXPECT_TRUE(taskOnMain);
    EXPECT_EQ(valueSeenAfterPost, 42);
}

TEST(MainThread, APostWithoutWaitingReturnsBeforeTheTaskRunsAndTasksKeepTheirOrder)
{
    std::vector<int> order;
    std::atomic<bool> anyRanBeforePostsReturned{false};
    std::atomic<int> ran{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            // i is captured by value because the loop has moved on by the time the task runs.
            // order needs no lock, since the tasks all run on the main thread.
            Post(
                [&order, &ran, i] {
                    order.push_back(i);
                    ++ran;
                },
                false);
        }
        // Nobody runs the queue yet, so none of them can have run.
        anyRanBeforePostsReturned = ran.load() != 0;
    });
    // Joining before the queue is run works only because these posts do not wait; with waiting
    // ones both threads would block for good.
    worker.join();
    EXPECT_FALSE(anyRanBeforePostsReturned);
    EXPECT_EQ(RunPending(0), 100);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(MainThread, SeveralWaitingWorkersEachGetTheirOwnTaskDone)
{
    const int kWorkers = 8;
    std::vector<int> results(kWorkers, 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // w is copied for each worker; by reference, the workers would read the loop's changing
        // counter.
        workers.emplace_back([&, w] {
            for (int round = 0; round < 50; ++round) {
                int seen = -1;
                // seen lives on the worker's stack, and the reference to it holds only because the
                // post waits for the task.
                Post([&] { seen = round; }, true);
                if (seen != round) {
                    return;  // a post that returned early leaves results[w] short
                }
                results[w] = round + 1;
            }
            ++finished;
        });
    }
    // The 8 workers post 400 waiting tasks in all, so the main thread has to serve them before it
    // can join.
    PumpMainThreadUntil([&] { return finished.load() == kWorkers; });
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(results[w], 50) << "worker " << w;
    }
}

TEST(MainThread, StopEndsRunAndLeavesLaterTasksQueued)
{
    std::atomic<int> ran{0};
    std::thread worker([&] {
        Post(
            [&] {
                ++ran;
                Stop();
            },
            true);
        // Posted only after the first task has returned, and so after Stop was called; that is why
        // Run leaves it in the queue.
        Post([&] { ++ran; }, false);
    });
    Platform::MainThread::Run();  // returns after the first task asked to stop
    worker.join();
    EXPECT_EQ(ran.load(), 1);
    RunPending(0);
    EXPECT_EQ(ran.load(), 2);
}

TEST(MainThread, AStopBeforeRunMakesRunReturnAtOnce)
{
    // The request is remembered until a Run takes it. If it were lost, the next line would wait
    // forever.
    Stop();
    Platform::MainThread::Run();
    SUCCEED();
}

TEST(MainThread, ATaskMayRunAModalWaitThatServesLaterPosts)
{
    std::atomic<bool> inner{false};
    std::atomic<bool> modalOpen{false};
    std::thread worker([&] {
        while (!modalOpen) {
            std::this_thread::yield();
        }
        Post([&] { inner = true; }, true);
    });
    // Posted from the main thread, the task runs at once and serves the queue from inside itself.
    // The worker holds its post back until modalOpen is set, so only that inner loop can run it.
    Post(
        [&] {
            modalOpen = true;
            PumpMainThreadUntil([&] { return inner.load(); });
        },
        true);
    worker.join();
    EXPECT_TRUE(inner);
}

// A toolkit's loop sleeps on the descriptor: a post from a worker, a deferred task and a stop must
// each wake it, and serving the queue runs the tasks and reports the stop once.
TEST(MainThread, ALoopOfAnotherKindIsWokenByPostsAndStopsThroughTheDescriptor)
{
    const int fd = Platform::MainThread::WakeDescriptor();
    ASSERT_GE(fd, 0);
    auto readable = [fd](int milliseconds) {
        struct pollfd watched = {fd, POLLIN, 0};
        return poll(&watched, 1, milliseconds) == 1;
    };
    // Takes any wake-up left from earlier, so that the descriptor starts out quiet.
    Platform::MainThread::ServeQueue();
    EXPECT_FALSE(readable(0));

    std::atomic<int> ran{0};
    std::thread worker([&] { Post([&] { ++ran; }, true); });
    // The worker stays blocked in its post, so the task is still waiting when the descriptor
    // becomes readable. ServeQueue then returns false, as nobody asked to stop.
    ASSERT_TRUE(readable(5000));
    EXPECT_FALSE(Platform::MainThread::ServeQueue());
    worker.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(readable(0)) << "the wake-up was taken";

    Platform::MainThread::Defer([&] {
        ++ran;
        Stop();
    });
    ASSERT_TRUE(readable(0));
    EXPECT_TRUE(Platform::MainThread::ServeQueue());
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(Platform::MainThread::ServeQueue()) << "a stop is reported once";
}

// A burst of latest-state posts from a worker queues one task; once it ran, the next one is held
// back for the interval, but runs at once, and first, when a task posted behind it runs.
TEST(MainThread, LatestPostsQueueOnceAndWaitTheirIntervalUnlessATaskBehindThemRuns)
{
    // The address of key, not its value, tells which posts belong together, so it has to stay the
    // same for the whole test.
    static const char key = 0;
    std::vector<std::string> order;
    // Each post comes from a thread of its own that is joined at once, which fixes the order of
    // the posts without running them on the main thread.
    const auto postFromWorker = [](std::function<void()> post) { std::thread(post).join(); };
    const auto latest = [&order] {
        Platform::MainThread::PostLatest(
            &key, [&order] { order.push_back("latest"); }, 300);
    };

    postFromWorker([&] {
        for (int i = 0; i < 100; ++i) latest();
    });
    EXPECT_EQ(RunPending(0), 1) << "the first of a burst is due at once and stands for the rest";

    postFromWorker(latest);
    EXPECT_EQ(RunPending(0), 0) << "the next is held back";
    postFromWorker([&] { Post([&order] { order.push_back("plain"); }, false); });
    // The plain task does not wait for the interval. It pulls the held-back one forward, and both
    // run in the order they were posted.
    EXPECT_EQ(RunPending(0), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"latest", "latest", "plain"}));

    postFromWorker(latest);
    const auto start = std::chrono::steady_clock::now();
    int ran = 0;
    while (ran == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) ran += RunPending(50);
    EXPECT_EQ(ran, 1);
    // The clock starts a little after the interval began, at the previous run, so 250 ms is asked
    // for instead of the full 300.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// The loops that sleep until a task comes wake for a held-back one when it falls due: Run, and a
// toolkit's loop through the descriptor.
TEST(MainThread, AHeldBackLatestPostWakesEveryKindOfLoopWhenItFallsDue)
{
    // A key of its own, so that the interval of the test before has no effect here.
    static const char key = 0;
    std::atomic<int> ran{0};
    const auto latest = [&] {
        std::thread([&] {
            Platform::MainThread::PostLatest(
                &key, [&] { ++ran; }, 100);
        }).join();
    };
    // The first post is due at once; running it starts the interval of 100 ms that holds back the
    // next.
    latest();
    EXPECT_EQ(RunPending(0), 1);

    const int fd = Platform::MainThread::WakeDescriptor();
    auto readable = [fd](int milliseconds) {
        struct pollfd watched = {fd, POLLIN, 0};
        return poll(&watched, 1, milliseconds) == 1;
    };
    Platform::MainThread::ServeQueue();
    latest();
    EXPECT_FALSE(readable(0)) << "held back";
    ASSERT_TRUE(readable(5000));
    EXPECT_FALSE(Platform::MainThread::ServeQueue());
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(readable(0)) << "the wake-up was taken";

    // The second post has just run, so this one is held back as well, and Run has to wake by the
    // time limit because no further post arrives.
    std::thread worker([&] {
        Platform::MainThread::PostLatest(
            &key,
            [&] {
                ++ran;
                Stop();
            },
            100);
    });
    worker.join();
    Platform::MainThread::Run();
    EXPECT_EQ(ran.load(), 3);
}

// The body sets 2 when it is off the main thread and the posted task multiplies by 10, so 20
// proves that both ran, in that order. A body on the main thread would end at 10.
TEST(DetachedThread, RunsItsBodyOnAnotherThreadInsideItsPool)
{
    std::atomic<int> state{0};
    Platform::DetachNewThread([&] {
        Tarnwick::AutoreleasePoolScope pool;
        state = IsCurrent() ? 1 : 2;
        Post([&] { state = state * 10; }, true);
    });
    // The detached thread cannot be joined and waits in its post, so the main thread serves the
    // queue until the result is there.
    PumpMainThreadUntil([&] { return state.load() == 20; });
    EXPECT_EQ(state.load(), 20);
}

}  // namespace
