/*
 * Checks the main queue's promises: jobs run in order on one thread, redraws with the same key
 * merge, cancelling a redraw is final, and the thread restarts after a shutdown. The tests use
 * post_and_wait with an empty job as a barrier, after which plain variables written by earlier
 * jobs can be read without a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/vq_main_queue.h"

using vqplat::MainQueue;

TEST(MainQueue, RunsPostsInOrderOnOneThread)
{
    MainQueue queue;
    std::vector<int> order;
    std::thread::id seen;
    bool same_thread = true;
    for (int i = 0; i < 100; ++i) {
        queue.post([&, i] {
            if (i == 0)
                seen = std::this_thread::get_id();
            same_thread = same_thread && seen == std::this_thread::get_id() && queue.is_current();
            order.push_back(i);
        });
    }
    // Queued behind the 100 posts, so they have all run when it returns.
    ASSERT_TRUE(queue.post_and_wait([] {}));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(same_thread);
    EXPECT_NE(seen, std::this_thread::get_id());
    EXPECT_FALSE(queue.is_current());
}

TEST(MainQueue, PostAndWaitRunsInlineOnTheQueue)
{
    MainQueue queue;
    int depth = 0;
    bool inner_ran = false;
    queue.post_and_wait([&] {
        ++depth;
        // Would deadlock if it queued behind itself.
        queue.post_and_wait([&] { inner_ran = depth == 1; });
    });
    EXPECT_TRUE(inner_ran);
}

TEST(MainQueue, RepeatedRedrawsOfOneViewCollapse)
{
    MainQueue queue;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    // Holds the queue's thread, so that the 20 redraw requests below pile up and have a chance to
    // merge.
    queue.post([&] {
        blocking.set_value();
        released.wait();
    });
    blocking.get_future().wait();
    int a = 0, b = 0;
    // The address is the key, not the value: both are 0 and still name two views.
    const int key_a = 0, key_b = 0;
    for (int i = 0; i < 10; ++i) {
        queue.post_redraw(&key_a, [&] { ++a; });
        queue.post_redraw(&key_b, [&] { ++b; });
    }
    release.set_value();
    queue.post_and_wait([] {});
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Once drawn, a new request draws again.
    queue.post_redraw(&key_a, [&] { ++a; });
    queue.post_and_wait([] {});
    EXPECT_EQ(a, 2);
}

TEST(MainQueue, CancelledRedrawDoesNotRunAndCancelWaitsForARunningOne)
{
    MainQueue queue;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    const int key = 0;
    std::atomic<bool> finished{false};
    queue.post_redraw(&key, [&] {
        started.set_value();
        released.wait();
        finished = true;
    });
    // Makes sure that the redraw is running, not pending, when it is cancelled.
    started.get_future().wait();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
    });
    // A caller may free what the redraw uses once this returns, so it has to wait the 20 ms or so
    // until the job is released and ends.
    queue.cancel_redraw(&key); // returns only after the running redraw
    EXPECT_TRUE(finished);
    releaser.join();

    // A pending one is dropped.
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    // Keeps the queue busy, so the redraw is still pending when it is cancelled.
    queue.post([&] { held.wait(); });
    bool ran = false;
    queue.post_redraw(&key, [&] { ran = true; });
    queue.cancel_redraw(&key);
    hold.set_value();
    queue.post_and_wait([] {});
    EXPECT_FALSE(ran);
}

TEST(MainQueue, ShutdownRunsWhatIsQueuedAndALaterPostStartsAgain)
{
    MainQueue queue;
    int count = 0;
    for (int i = 0; i < 5; ++i)
        queue.post([&] { ++count; });
    queue.shutdown();
    EXPECT_EQ(count, 5);
    EXPECT_FALSE(queue.running());
    queue.post_and_wait([&] { ++count; });
    EXPECT_EQ(count, 6);
    EXPECT_TRUE(queue.running());
    // A stop asked from the queue itself ends the thread after the batch.
    queue.post_and_wait([&] { queue.shutdown(); });
    // Posted after the queue has stopped itself, so the job must still run, bringing the count
    // from 6 to 7.
    queue.post_and_wait([&] { ++count; });
    EXPECT_EQ(count, 7);
}
