// A plain (non-recursive) POSIX mutex as a member object. Owners lock and unlock
// mCriSec directly or through vq_mutex_guard, which releases it on every exit path.
#pragma once

#include <pthread.h>

class vq_mutex {
public:
    vq_mutex() { pthread_mutex_init(&mCriSec, nullptr); }
    ~vq_mutex() { pthread_mutex_destroy(&mCriSec); }
    vq_mutex(const vq_mutex&) = delete;
    vq_mutex& operator=(const vq_mutex&) = delete;

    void lock() { pthread_mutex_lock(&mCriSec); }
    void unlock() { pthread_mutex_unlock(&mCriSec); }
    bool try_lock() { return pthread_mutex_trylock(&mCriSec) == 0; }

    pthread_mutex_t mCriSec;
};

// Scoped lock over a vq_mutex (std::lock_guard works as well: vq_mutex is Lockable).
class vq_mutex_guard {
public:
    explicit vq_mutex_guard(vq_mutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~vq_mutex_guard() { m_mutex.unlock(); }
    vq_mutex_guard(const vq_mutex_guard&) = delete;
    vq_mutex_guard& operator=(const vq_mutex_guard&) = delete;

private:
    vq_mutex& m_mutex;
};
