// Hand-off latency of jw_task_add and lateness of the timer manager, each against a
// reference measured in the same run:
//  - hand-off: from the jw_task_add call to the task running on an idle pool worker,
//    against starting a new std::thread per task (what the pool saves);
//  - timer lateness: from an entry's due time to its callback on the real monotonic
//    clock, against clock_nanosleep(TIMER_ABSTIME) to the same kind of due time.
// Prints p50 and p99 of each in microseconds and the ratios ours / reference.
// Usage: bench_task_timer [iterations]   (default 2000 hand-offs, 500 timers)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "sync/CSysEvent.h"
#include "core/Clock.h"
#include "core/SysMMTimerMngr.h"
#include "core/TaskPool.h"
#include "jw_task.h"

namespace {

int64_t NowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Percentiles {
    double p50, p99, max;
};

Percentiles Summarise(std::vector<int64_t> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * (samples.size() - 1) + 0.5));
        return static_cast<double>(samples[i]);
    };
    return {at(0.50), at(0.99), static_cast<double>(samples.back())};
}

struct HandOff {
    std::atomic<int64_t> ranAt{0};
    CSysEvent done{0, 0};
};

intptr_t RecordRun(void* arg)
{
    auto* h = static_cast<HandOff*>(arg);
    h->ranAt = NowUs();
    h->done.SetEvent();
    return 0;
}

void WaitForIdleWorker()
{
    for (int i = 0; i < 10000 && vq::pool::IdleWorkerCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

std::vector<int64_t> PoolHandOffs(int n)
{
    std::vector<int64_t> out;
    HandOff h;
    jw_task_add(&RecordRun, &h); // one worker, then reuse it
    h.done.WaitEvent(CSysEvent::kInfinite);
    for (int i = 0; i < n; ++i) {
        WaitForIdleWorker();
        const int64_t start = NowUs();
        if (jw_task_add(&RecordRun, &h) != 0) {
            std::fprintf(stderr, "jw_task_add failed\n");
            std::exit(1);
        }
        h.done.WaitEvent(CSysEvent::kInfinite);
        out.push_back(h.ranAt.load() - start);
    }
    return out;
}

std::vector<int64_t> ThreadSpawns(int n)
{
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
        HandOff h;
        const int64_t start = NowUs();
        std::thread t([&] { RecordRun(&h); });
        h.done.WaitEvent(CSysEvent::kInfinite);
        t.join();
        out.push_back(h.ranAt.load() - start);
    }
    return out;
}

struct TimerShot {
    int64_t dueUs = 0;
    std::atomic<int64_t> firedUs{0};
    CSysEvent done{0, 0};
};

int FireShot(void* arg)
{
    auto* s = static_cast<TimerShot*>(arg);
    s->firedUs = NowUs();
    s->done.SetEvent();
    return 0;
}

constexpr uint64_t kAheadMs = 5;

std::vector<int64_t> TimerLateness(int n)
{
    std::vector<int64_t> out;
    CSysMMTimerMngr mgr; // the monotonic clock and the worker pool
    for (int i = 0; i < n; ++i) {
        TimerShot shot;
        const uint64_t due = mgr.Clock().NowMs() + kAheadMs;
        shot.dueUs = static_cast<int64_t>(due) * 1000;
        mgr.AddTimer(due, &FireShot, &shot);
        shot.done.WaitEvent(CSysEvent::kInfinite);
        out.push_back(shot.firedUs.load() - shot.dueUs);
    }
    return out;
}

std::vector<int64_t> SleepLateness(int n)
{
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
        const int64_t dueUs = (NowUs() / 1000 + static_cast<int64_t>(kAheadMs)) * 1000;
        timespec due{static_cast<time_t>(dueUs / 1000000), static_cast<long>(dueUs % 1000000) * 1000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
        }
        out.push_back(NowUs() - dueUs);
    }
    return out;
}

void Report(const char* what, const Percentiles& ours, const char* refName, const Percentiles& ref)
{
    std::printf("%-22s ours p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", what, ours.p50, ours.p99, ours.max);
    std::printf("%-22s %-4s p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", "", refName, ref.p50, ref.p99, ref.max);
    const double floor = 1.0; // keep the ratio finite when a reference rounds to 0 us
    std::printf("%-22s ratio p99 ours/%s = %.3f\n\n", "", refName, std::max(ours.p99, floor) / std::max(ref.p99, floor));
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int timers = std::max(10, n / 4);

    const Percentiles pool = Summarise(PoolHandOffs(n));
    const Percentiles spawn = Summarise(ThreadSpawns(n));
    Report("jw_task_add hand-off", pool, "thread", spawn);

    const Percentiles timer = Summarise(TimerLateness(timers));
    const Percentiles sleep = Summarise(SleepLateness(timers));
    Report("timer lateness", timer, "clock_nanosleep", sleep);
    return 0;
}
