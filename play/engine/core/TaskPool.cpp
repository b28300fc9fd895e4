// The worker pool: detached threads that each run one task at a time and, between tasks,
// wait in a list of idle workers (most recently idled first) for the next one. A task is
// handed over under the pool mutex: the adder stores it in the worker's slot and unlinks
// the worker, and the worker reads its slot only under that mutex, so no task is lost.
#include "core/TaskPool.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "jw_task.h"

namespace {

struct TaskRecord {
    jw_task_proc_t callback;
    void* arg;
};

struct WorkerRecord {
    TaskRecord* task = nullptr;
    pthread_cond_t cond;
    WorkerRecord* next = nullptr;
    WorkerRecord** prevLink = nullptr; // the link that points at this record while idle
};

pthread_mutex_t g_poolMutex = PTHREAD_MUTEX_INITIALIZER;
WorkerRecord* g_idleHead = nullptr;
int g_idleCount = 0;
std::atomic<unsigned> g_idleTimeoutMs{vq::pool::kDefaultIdleTimeoutMs};
std::atomic<vq::pool::ThreadStarter> g_threadStarter{&pthread_create};

void LinkIdle(WorkerRecord* w)
{
    w->next = g_idleHead;
    if (g_idleHead)
        g_idleHead->prevLink = &w->next;
    w->prevLink = &g_idleHead;
    g_idleHead = w;
    ++g_idleCount;
}

void UnlinkIdle(WorkerRecord* w)
{
    if (!w->prevLink)
        return;
    *w->prevLink = w->next;
    if (w->next)
        w->next->prevLink = w->prevLink;
    w->next = nullptr;
    w->prevLink = nullptr;
    --g_idleCount;
}

// The end of an idle wait that began at `since`, with the idle time in force now.
timespec IdleDeadline(const timespec& since)
{
    timespec ts = since;
    const unsigned ms = g_idleTimeoutMs.load();
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

void* WorkerMain(void* param)
{
    auto* worker = static_cast<WorkerRecord*>(param);
    for (;;) {
        TaskRecord* task = worker->task;
        task->callback(task->arg);
        delete task;

        pthread_mutex_lock(&g_poolMutex);
        worker->task = nullptr;
        LinkIdle(worker);
        timespec idleSince{};
        clock_gettime(CLOCK_MONOTONIC, &idleSince);
        while (!worker->task) {
            // Recomputed after every wake-up, so that a changed idle time takes effect.
            const timespec deadline = IdleDeadline(idleSince);
            if (pthread_cond_timedwait(&worker->cond, &g_poolMutex, &deadline) == ETIMEDOUT)
                break;
        }
        const bool haveTask = worker->task != nullptr;
        if (!haveTask)
            UnlinkIdle(worker);
        pthread_mutex_unlock(&g_poolMutex);
        if (!haveTask)
            break;
    }
    pthread_cond_destroy(&worker->cond);
    delete worker;
    return nullptr;
}

bool HandToIdleWorker(TaskRecord* task)
{
    pthread_mutex_lock(&g_poolMutex);
    WorkerRecord* worker = g_idleHead;
    bool handed = false;
    if (worker && pthread_cond_signal(&worker->cond) == 0) {
        worker->task = task;
        UnlinkIdle(worker);
        handed = true;
    }
    pthread_mutex_unlock(&g_poolMutex);
    return handed;
}

int StartWorker(TaskRecord* task)
{
    auto* worker = new (std::nothrow) WorkerRecord;
    if (!worker)
        return -1;
    pthread_condattr_t condAttr;
    if (pthread_condattr_init(&condAttr) != 0) {
        delete worker;
        return -1;
    }
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    const int condRc = pthread_cond_init(&worker->cond, &condAttr);
    pthread_condattr_destroy(&condAttr);
    if (condRc != 0) {
        delete worker;
        return -1;
    }
    worker->task = task;

    pthread_attr_t threadAttr;
    const bool haveAttr = pthread_attr_init(&threadAttr) == 0;
    if (haveAttr) {
        pthread_attr_setstacksize(&threadAttr, vq::pool::kWorkerStackSize);
        pthread_attr_setdetachstate(&threadAttr, PTHREAD_CREATE_DETACHED);
    }
    pthread_t thread;
    const int rc = g_threadStarter.load()(&thread, haveAttr ? &threadAttr : nullptr, &WorkerMain, worker);
    if (haveAttr)
        pthread_attr_destroy(&threadAttr);
    if (rc != 0) {
        pthread_cond_destroy(&worker->cond);
        delete worker;
        return -1;
    }
    if (!haveAttr)
        pthread_detach(thread);
    return 0;
}

} // namespace

extern "C" VQPLAY_API int jw_task_add(jw_task_proc_t callback, void* arg)
{
    if (!callback)
        return -1;
    auto* task = new (std::nothrow) TaskRecord{callback, arg};
    if (!task)
        return -1;
    if (HandToIdleWorker(task))
        return 0;
    if (StartWorker(task) != 0) {
        delete task;
        return -1;
    }
    return 0;
}

namespace vq::pool {

void SetIdleTimeoutMs(unsigned ms)
{
    pthread_mutex_lock(&g_poolMutex);
    g_idleTimeoutMs.store(ms);
    for (WorkerRecord* w = g_idleHead; w; w = w->next)
        pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&g_poolMutex);
}

unsigned IdleTimeoutMs() { return g_idleTimeoutMs.load(); }

ThreadStarter SetThreadStarter(ThreadStarter starter)
{
    return g_threadStarter.exchange(starter ? starter : &pthread_create);
}

int IdleWorkerCount()
{
    pthread_mutex_lock(&g_poolMutex);
    const int n = g_idleCount;
    pthread_mutex_unlock(&g_poolMutex);
    return n;
}

} // namespace vq::pool
