// One process-wide object per type in the network library, built on first use under the
// type's mutex and destroyed on request or at process exit.
#pragma once

#include <cstdlib>
#include <mutex>

namespace vqnet {

template <typename T>
class Singleton {
public:
    static T* instance()
    {
        std::lock_guard<std::mutex> lock(cri_);
        if (value_ == nullptr) {
            value_ = new T(nullptr);
            if (!exitHookRegistered_) {
                exitHookRegistered_ = true;
                std::atexit(&Singleton<T>::destroy);
            }
        }
        return value_;
    }

    // Runs `use(object)` under the mutex when the object exists, never creating it; false
    // when it does not exist.
    template <typename Use>
    static bool with_existing(Use&& use)
    {
        std::lock_guard<std::mutex> lock(cri_);
        if (value_ == nullptr)
            return false;
        use(*value_);
        return true;
    }

    // Deletes the object; a later instance() builds a fresh one.
    static void destroy()
    {
        T* value = nullptr;
        {
            std::lock_guard<std::mutex> lock(cri_);
            value = value_;
            value_ = nullptr;
        }
        delete value;
    }

private:
    static inline T* value_ = nullptr;
    static inline std::mutex cri_;
    static inline bool exitHookRegistered_ = false;
};

} // namespace vqnet
