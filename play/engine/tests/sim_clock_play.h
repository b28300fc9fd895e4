// Playing an instance on the simulated clock of the render pacing: the timer manager's
// timeline sleeps on that clock on threads of its own, render and decode runs wait in a
// runner the test drains, so every picture is drawn at an exact, repeatable moment. Test
// fixtures derive from SimClockPlay beside ::testing::Test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VQPlayTypes.h"
#include "core/SysMMTimerMngr.h"
#include "core/TaskRunner.h"
#include "stream_test_util.h"
#include "testing/SimClock.h"

namespace vqtest {

// Runs each posted task on a thread of its own (the timer manager's timeline).
class ThreadRunner final : public vq::ITaskRunner {
public:
    int Post(jw_task_proc_t callback, void* arg) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.emplace_back([callback, arg] { callback(arg); });
        return 0;
    }
    ~ThreadRunner() override
    {
        for (std::thread& t : m_threads)
            t.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

class SimClockPlay {
protected:
    // Binds `observer` to `player`, paced by this clock's timer manager: its picture
    // callback makes the instance decode, its render callback (of the callback set) sees
    // every picture drawn, its message callback the status messages.
    template <class Player, class Observer>
    void BindObserver(Player& player, Observer& observer)
    {
        player.SetTimerManager(&timers);
        PictureCallbackParam param{&Observer::OnPicture, &observer, nullptr, 0};
        ASSERT_EQ(player.RegisterPictureCallback(&param), 0);
        VQPlayManyCallbacks callbacks{};
        callbacks.user = &observer;
        callbacks.render = &Observer::OnRender;
        ASSERT_EQ(player.RegisterManyCallbacks(&callbacks), 0);
        player.SetCallbackMessageEx(&Observer::OnMessage, &observer);
    }

    // Runs `player` until `done()` holds, at most `steps` steps: each step runs the tasks
    // waiting and, when the instance waits for a timer, moves the clock exactly to the
    // timer's time and waits (real time, bounded) for the run the timer hands in. Returns
    // early, leaving the clock, when that time is after `untilMs`.
    template <class Player, class Done>
    void RunOnClock(Player& player, int steps, Done done, uint64_t untilMs = UINT64_MAX)
    {
        for (int step = 0; step < steps && !done(); ++step) {
            pool.Drain();
            uint64_t due = 0;
            if (!player.WaitingForTimer(&due))
                continue;
            if (due > untilMs)
                return;
            const uint64_t now = clock.NowMs();
            if (due > now)
                clock.Advance(due - now);
            ASSERT_TRUE(pool.WaitForTask()) << "the timer handed no render run in";
        }
    }

    // Runs `work` on another thread while this one drains the runner (StopPlay waits for
    // the runs under way, which only this thread can drain).
    void WhileDraining(const std::function<void()>& work)
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        for (int i = 0; i < 20000 && !done; ++i) {
            pool.Drain();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        worker.join();
    }

    vq::SimClock clock{1000000};
    ThreadRunner timeline;
    CSysMMTimerMngr timers{clock, timeline};
    ManualRunner pool;
    ScopedRunner scoped{&pool};
};

} // namespace vqtest
