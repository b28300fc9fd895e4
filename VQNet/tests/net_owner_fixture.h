// A test owner of one-shot sessions that keeps every result it is told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vq_resolve/session_simple.h"
#include "vq_entries/vq_net_start.h"

namespace vqnettest {

struct RecordedResult {
    const void* session = nullptr;
    std::string remote; // "address:port", empty when not told
    unsigned type = 0;
    bool failed_operation = false; // an error code was told
    int status = 0;
    std::string text;
};

class RecordingOwner : public vqnet::simple_session_owner {
public:
    void handle_simple_session_result(const vqnet::simple_session_result& result) override
    {
        RecordedResult r;
        r.session = result.session;
        if (result.remote.port() != 0)
            r.remote = result.remote.address().to_string() + ":" + std::to_string(result.remote.port());
        r.type = static_cast<unsigned>(result.type);
        r.failed_operation = static_cast<bool>(result.ec);
        r.status = result.status;
        r.text = std::string(result.text);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(std::move(r));
        m_cv.notify_all();
    }

    // Waits (bounded) until `count` results arrived; the results so far.
    std::vector<RecordedResult> wait(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_results.size() >= count; });
        return m_results;
    }

    std::vector<RecordedResult> results()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<RecordedResult> m_results;
};

inline vq::io_context& NetIo()
{
    return vqnet::net_pool().get_io_context();
}

} // namespace vqnettest
