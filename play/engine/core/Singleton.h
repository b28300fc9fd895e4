// One process-wide object per type, built on first use and destroyed on request or at
// process exit. instance() reads the pointer without locking once it is set; creation
// and destruction are serialised by one mutex per type.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>

template <typename T>
class Singleton {
public:
    static T* instance()
    {
        T* value = value_.load(std::memory_order_acquire);
        if (value)
            return value;
        std::lock_guard<std::mutex> lock(cri_);
        value = value_.load(std::memory_order_relaxed);
        if (!value) {
            value = new T();
            value_.store(value, std::memory_order_release);
            if (!exitHookRegistered_) {
                exitHookRegistered_ = true;
                std::atexit(&Singleton<T>::destroy);
            }
        }
        return value;
    }

    // Deletes the object; a later instance() builds a fresh one.
    static void destroy()
    {
        std::lock_guard<std::mutex> lock(cri_);
        T* value = value_.exchange(nullptr, std::memory_order_acq_rel);
        delete value;
    }

private:
    static inline std::atomic<T*> value_{nullptr};
    static inline std::mutex cri_;
    static inline bool exitHookRegistered_ = false;
};
