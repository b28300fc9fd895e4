// Helpers of the worker-pool tests: thread counting through /proc/self/task and a
// task that reports the thread it ran on.
#pragma once

#include <atomic>
#include <dirent.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "sync/CSysEvent.h"

namespace vqtest {

inline int CountThreads()
{
    // The thread sanitizer starts a helper thread of its own on the process's first thread
    // start; one thread started and joined before the first count keeps it out of the
    // differences the tests look at.
    static const bool warmedUp = (std::thread([] {}).join(), true);
    (void)warmedUp;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

// One task's report: the thread it ran on; it blocks on `release` when that is set.
struct TaskProbe {
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    CSysEvent* release = nullptr;

    static intptr_t Run(void* arg)
    {
        auto* self = static_cast<TaskProbe*>(arg);
        self->tid = static_cast<long>(syscall(SYS_gettid));
        if (self->release)
            self->release->WaitEvent(CSysEvent::kInfinite);
        self->done = true;
        return 0;
    }
};

} // namespace vqtest
