// The codes the message callbacks of a connection or a job gave, in arrival order, with a
// bounded wait for one of them and the list as text for failure output.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vqnettest {

// "151 3 " for the codes 151 and 3.
inline std::string CodesText(const std::vector<unsigned>& codes)
{
    std::string s;
    for (unsigned c : codes)
        s += std::to_string(c) + " ";
    return s;
}

struct MessageCodes {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<unsigned> codes;

    // The connection's message callback, its device-information callback (151 or 152 once
    // an HTTP-API login is done) and a job's message callback.
    static void OnMessageEx(unsigned code, void*, void* user) { static_cast<MessageCodes*>(user)->Add(code); }
    static void OnLoginText(unsigned code, const char*, const char*, void* user) { OnMessageEx(code, nullptr, user); }
    static void OnMessage(unsigned code, void* user) { static_cast<MessageCodes*>(user)->Add(code); }

    void Add(unsigned code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
        cv.notify_all();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.clear();
    }
    // True once `code` came, false when it did not within `limit`.
    bool Wait(unsigned code, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
    }
    int Count(unsigned code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return CodesText(codes);
    }
};

} // namespace vqnettest
