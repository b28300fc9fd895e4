// What the HTTP client tests share: a recorder of callbacks, client and request makers,
// silent listeners, and the network library started with a test CA and the HTTP log on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "vq_http/http_client.h"

namespace vqnettest {

// One callback as it came.
struct HttpOutcome {
    std::string result; // message of the result code
    int cause = 0;
    unsigned status = 0;
    std::string body;
    bool on_io_thread = false;
};

class HttpRecorder {
public:
    template <class Client>
    typename Client::callback callback()
    {
        return [this](const boost::system::error_code& result, const boost::system::error_code& cause,
                      const typename Client::response_type& res) {
            HttpOutcome o;
            o.result = result.message();
            o.cause = cause.value();
            o.status = res.result_int();
            o.body = res.body();
            o.on_io_thread = vqnet::net_pool().get_io_context().running_in_this_thread();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes.push_back(std::move(o));
            m_cv.notify_all();
        };
    }

    // Waits (bounded) until `count` callbacks came; every callback so far.
    std::vector<HttpOutcome> wait(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_outcomes.size() >= count; });
        return m_outcomes;
    }
    std::vector<HttpOutcome> outcomes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcomes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<HttpOutcome> m_outcomes;
};

vq::client_info Request(const std::string& target, bool use_ssl = false, int connect_timeout = 0,
                        int request_timeout = 0, const std::string& body = std::string(),
                        const std::string& note = std::string());

vq::login_param Server(const std::string& ip, unsigned port, const std::string& user = std::string(),
                       const std::string& pwd = std::string());

// A listener on 127.0.0.1 that never accepts. With `fill_queue` its accept queue is
// filled, so that further connections are never completed (their SYNs are dropped).
class SilentListener {
public:
    explicit SilentListener(bool fill_queue);
    ~SilentListener();
    unsigned port() const { return m_port; }

private:
    int m_fd = -1;
    std::vector<int> m_fillers;
    unsigned m_port = 0;
};

// Starts the network library in `dir` with the HTTP log on, trusting the test CA there;
// false when something could not be set up.
bool StartNetForHttp(const vqtest::TempDir& dir);
void StopNetForHttp();

// Occurrences of `text` in `content`.
int Occurrences(const std::string& content, const std::string& text);
// Occurrences of `text` in the file at `path`.
int CountIn(const std::string& path, const std::string& text);
// The same once it reaches `count` (lines are written after the callback), or at the
// end of a bounded wait.
int WaitCountIn(const std::string& path, const std::string& text, int count);

} // namespace vqnettest
