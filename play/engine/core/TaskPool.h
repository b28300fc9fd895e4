// Internal controls of the worker pool behind jw_task_add (jw_task.h). The pool has no
// start and no stop; these exist so that tests can shorten the idle time and make thread
// starts fail without exhausting the machine.
#pragma once

#include <pthread.h>

namespace vq::pool {

constexpr unsigned kDefaultIdleTimeoutMs = 30000;
constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;

// How long an idle worker waits for a task before it ends (default 30 s); workers
// already idle measure their wait against the new time.
void SetIdleTimeoutMs(unsigned ms);
unsigned IdleTimeoutMs();

// The function that starts worker threads (pthread_create by default); returns the
// previous one. A starter that fails makes jw_task_add answer -1.
using ThreadStarter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
ThreadStarter SetThreadStarter(ThreadStarter starter);

// Workers waiting in the idle list.
int IdleWorkerCount();

} // namespace vq::pool
