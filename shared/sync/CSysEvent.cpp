/*
 * Implements an event that threads sleep on, built from one mutex, two condition variables and a
 * few flags. A wait that may sleep counts itself in m_waiters and sleeps on m_cond while neither
 * m_bSignalled nor m_bClosing is set; FinishWaitLocked then settles its result under the same
 * lock. The destructor sets both flags, wakes the sleepers and sleeps on m_leftCond until the last
 * one has counted itself out.
 */
#include "sync/CSysEvent.h"

#include <cerrno>
#include <ctime>

namespace {

// A timed wait compares its deadline with the clock chosen here, so it must be the one
// MonotonicDeadline reads; the default would be CLOCK_REALTIME.
void InitMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

timespec MonotonicDeadline(uint32_t ms)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread_cond_timedwait refuses a tv_nsec of a full second or more. One carry is enough, as
    // both parts are below a second: at 10.9 s with ms = 1250, 11 s and 1150000000 ns become 12 s
    // and 150000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

} // namespace

CSysEvent::CSysEvent(int bManualReset, int bInitialState)
    : m_bSignalled(bInitialState != 0), m_bManualReset(bManualReset != 0)
{
    InitMonotonicCond(&m_cond);
    pthread_cond_init(&m_leftCond, nullptr);
}

CSysEvent::~CSysEvent()
{
    {
        // The guard's block ends before the destroy calls, so the mutex is free again by the time
        // m_lock itself is destroyed.
        vq_mutex_guard guard(m_lock);
        if (!m_bSignalled)
            m_bSignalled = true;
        // Every waiter leaves, also the ones an automatic reset would have kept asleep.
        m_bClosing = true;
        pthread_cond_broadcast(&m_cond);
        while (m_waiters > 0)
            pthread_cond_wait(&m_leftCond, &m_lock.mCriSec);
    }
    pthread_cond_destroy(&m_leftCond);
    pthread_cond_destroy(&m_cond);
}

int CSysEvent::SetEvent()
{
    m_lock.lock();
    m_bSignalled = true;
    if (m_bManualReset)
        pthread_cond_broadcast(&m_cond);
    else
        pthread_cond_signal(&m_cond);
    return pthread_mutex_unlock(&m_lock.mCriSec);
}

void CSysEvent::ResetEvent()
{
    vq_mutex_guard guard(m_lock);
    m_bSignalled = false;
}

// The caller holds m_lock. An automatic reset consumes the signal here, in the same locked stretch
// that saw it, so two waiters cannot both take it.
int CSysEvent::FinishWaitLocked(int result)
{
    if (result == 1 && !m_bManualReset && !m_bClosing)
        m_bSignalled = false;
    return result;
}

int CSysEvent::WaitEvent(uint32_t ms)
{
    vq_mutex_guard guard(m_lock);
    // A poll does not sleep, so it stays out of m_waiters.
    if (ms == 0)
        return FinishWaitLocked(m_bSignalled ? 1 : 0);

    int result = 1;
    ++m_waiters;
    if (ms == kInfinite) {
        while (!m_bSignalled && !m_bClosing) {
            if (pthread_cond_wait(&m_cond, &m_lock.mCriSec) != 0) {
                result = 0;
                break;
            }
        }
    } else {
        result = WaitUntilLocked(MonotonicDeadline(ms));
    }
    // The last waiter out wakes the destructor. It does so under the lock, so the wake-up cannot
    // fall between the destructor's check of m_waiters and its sleep.
    if (--m_waiters == 0 && m_bClosing)
        pthread_cond_broadcast(&m_leftCond);
    return FinishWaitLocked(result);
}

int CSysEvent::WaitEventUntilMonotonicMs(uint64_t deadlineMs)
{
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadlineMs / 1000);
    deadline.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000L;
    vq_mutex_guard guard(m_lock);
    ++m_waiters;
    const int result = WaitUntilLocked(deadline);
    if (--m_waiters == 0 && m_bClosing)
        pthread_cond_broadcast(&m_leftCond);
    return FinishWaitLocked(result);
}

int CSysEvent::WaitUntilLocked(const timespec& deadline)
{
    while (!m_bSignalled && !m_bClosing) {
        const int rc = pthread_cond_timedwait(&m_cond, &m_lock.mCriSec, &deadline);
        // A signal that arrives together with the time-out wins: the loop condition then ends the
        // loop and the result is 1.
        if (rc != 0 && !m_bSignalled)
            return 0; // ETIMEDOUT or another failure of the wait
    }
    return 1;
}

int CSysEvent::WaitEventUntil(bool (*expired)(void*), void* ctx)
{
    vq_mutex_guard guard(m_lock);
    int result = 1;
    ++m_waiters;
    while (!m_bSignalled && !m_bClosing) {
        // Poke takes the same lock, so it cannot slip in between this question and the sleep
        // below.
        if (expired(ctx)) {
            result = 0;
            break;
        }
        pthread_cond_wait(&m_cond, &m_lock.mCriSec);
    }
    if (--m_waiters == 0 && m_bClosing)
        pthread_cond_broadcast(&m_leftCond);
    return FinishWaitLocked(result);
}

// Changes no flag: a waiter with a plain time-out just goes back to sleep.
void CSysEvent::Poke()
{
    vq_mutex_guard guard(m_lock);
    pthread_cond_broadcast(&m_cond);
}
